#include "app/driver.h"

int main(int argc, char** argv) {
  return kestrel::runProgram(argc, argv);
}
