/*
 * Hands the arguments to runFromMain; if that returns, the exit status is 0.
 */
#include "app/driver.h"

int main(int argc, char** argv) {
  kestrel::runFromMain(argc, argv);
}
