#include "shell/run.h"

int main() { pellix::shell::run(); }
