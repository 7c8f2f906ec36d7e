// The launcher with its payload taken from the file named by KEYSPARK_PAYLOAD_FILE instead of being
// linked in; for the process tests and the benchmark. The file is mapped, as a linked payload would be.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "launcher.h"

int main(int argc, char** argv) {
  const char* file = std::getenv("KEYSPARK_PAYLOAD_FILE");
  const int fd = file != nullptr ? open(file, O_RDONLY | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    std::fprintf(stderr, "launcher harness: set KEYSPARK_PAYLOAD_FILE to a readable payload file\n");
    return 125;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  const void* data = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (data == MAP_FAILED) {
    std::perror("launcher harness: mmap");
    return 125;
  }
  close(fd);
  unsetenv("KEYSPARK_PAYLOAD_FILE");
  return keyspark::launcher::launcher_main(argc, argv, std::span(static_cast<const unsigned char*>(data), size));
}
