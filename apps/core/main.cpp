// pellix-core: the VPN core. `pellix-core check -c FILE` checks a configuration;
// `pellix-core run -c FILE` runs it until it is killed.
#include "app/app.h"

int main(int argc, char** argv) { return pellix::core::app::main(argc, argv); }
