#include "app/app.h"

#include <cstdio>

namespace pellix::core::app {
int main(int, char**) {
  std::fprintf(stderr, "pellix-core: not built yet\n");
  return 2;
}
}  // namespace pellix::core::app
