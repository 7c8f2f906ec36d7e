# The two set-up commands: `make run` builds and starts Keyspark, `make test` builds and passes
# every test. Both install missing Debian packages first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps bench clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSPARK_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	./build/Keyspark

bench: build

# Warnings are errors in the test trees. The plain tree's benchmarks each run once, briefly, so
# that they never rot; their figures are not checked. ThreadSanitizer runs the libraries' tests,
# where the threads are.
test: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSPARK_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	./scripts/bench-smoke.sh build
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKEYSPARK_SANITIZE=address -DKEYSPARK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 300
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKEYSPARK_SANITIZE=thread -DKEYSPARK_LIBS_ONLY=ON -DKEYSPARK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf build
