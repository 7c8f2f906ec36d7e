// Keyspark as the user starts it: the launcher with the payload linked into it.
#include <span>

#include "launcher.h"

extern "C" const unsigned char keyspark_payload_begin[];
extern "C" const unsigned char keyspark_payload_end[];

int main(int argc, char** argv) {
  return keyspark::launcher::launcher_main(argc, argv, std::span(keyspark_payload_begin, keyspark_payload_end));
}
