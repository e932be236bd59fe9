#include "rt/runtime.hpp"

int main() {
  rt::runtime();  // the workers start; serving comes with the server
  return 0;
}
