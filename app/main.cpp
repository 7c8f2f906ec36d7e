#include <cstdio>

int main() {
  std::puts("Keyspark");
  return 0;
}
