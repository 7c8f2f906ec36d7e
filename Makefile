# The two set-up commands: `make run` builds and starts Keyspark, `make test` builds and passes
# every test. Both install missing Debian packages first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps bench deb windows windows-test clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSPARK_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	./build/Keyspark

bench: build

# The Debian package, build/keyspark_<version>_<arch>.deb: the program and its desktop files only,
# so CPack's install step builds nothing else.
deb: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSPARK_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target keyspark keyspark_desktop_data
	cd build && cpack -G DEB

# The Windows single file, build/windows/Keyspark.exe, cross-built with MinGW-w64. Tcl/Tk and zstd are
# cross-built from Debian's sources once per machine, into the user's cache; the payload is packed by the
# packer of this machine's own tree.
WINDOWS_TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
windows: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYSPARK_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target keyspark_pack
	deps="$$(./scripts/windows-deps.sh | tail -n 1)" && \
	  cmake -S . -B build/windows $(WINDOWS_TOOLCHAIN) -DKEYSPARK_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=Release \
	    -DKEYSPARK_TESTS=OFF -DKEYSPARK_HOST_PACK=$(CURDIR)/build/tools/pack/keyspark_pack $(CMAKE_FLAGS)
	cmake --build build/windows -j $(JOBS) --target keyspark_launcher
	@ls -l build/windows/Keyspark.exe

# The Windows tree of `make test`: every library's tests and the launcher's process tests under wine, in a
# prefix of the tree's own with no COM port in it, and the smoke test of the single file on a private X
# server. The payload is packed by the ASan tree's packer. The WinKeyer test runs alone, with COM9 of the
# prefix linked to the pty of the ASan tree's WinKeyer emulator for its run only; so does the WinKeyer
# emulation's test, with COM9 and COM10 linked to the two ends of the ASan tree's pty_pair.
windows-test: deps
	deps="$$(./scripts/windows-deps.sh | tail -n 1)" && \
	  cmake -S . -B build/windows-test $(WINDOWS_TOOLCHAIN) -DKEYSPARK_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKEYSPARK_WINDOWS_WINE=ON -DKEYSPARK_WERROR=ON -DKEYSPARK_HOST_PACK=$(CURDIR)/build/asan/tools/pack/keyspark_pack \
	    -DKEYSPARK_HOST_WINKEYER_EMULATOR=$(CURDIR)/build/asan/app/keying/winkeyer_emulator \
	    -DKEYSPARK_HOST_PTY_PAIR=$(CURDIR)/build/asan/app/inputs/pty_pair $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS) --target keyspark_pack winkeyer_emulator pty_pair
	cmake --build build/windows-test -j $(JOBS)
	@# One wine server for the whole run (scripts/wine-session.sh). A wine process now and then hangs at
	@# its exit after its test passed: a test that times out runs once more. The keyer test excluded
	@# here depends on thread scheduling that wine does not give (priorities are ignored); it runs in
	@# the Linux trees under ASan and TSan.
	cd build/windows-test && ../../scripts/wine-session.sh wine-prefix \
	  ctest --output-on-failure -j $(JOBS) --timeout 150 --repeat after-timeout:2 \
	  -E '^KeyerPortFailure\.PortsInstalledMeanwhileSurviveTheFailure$$'

# Warnings are errors in the test trees. One ASan+UBSan tree builds everything and runs every test
# and each benchmark once, briefly, so that none of them rots (their figures are not checked). A
# ThreadSanitizer tree runs the libraries' tests and the window tests, where the threads are.
test: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKEYSPARK_SANITIZE=address -DKEYSPARK_WERROR=ON $(CMAKE_FLAGS)
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKEYSPARK_SANITIZE=thread -DKEYSPARK_LIBS_ONLY=ON -DKEYSPARK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	@# The TSan tree builds at a lower priority while the ASan tests and the benchmark smoke runs
	@# go: they spend much of their time waiting on timers and the X server.
	nice -n 10 cmake --build build/tsan -j $(JOBS) > build/tsan-build.log 2>&1 & build=$$!; \
	  (cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 300) && ./scripts/bench-smoke.sh build/asan; \
	  rc=$$?; if ! wait $$build; then cat build/tsan-build.log; exit 1; fi; exit $$rc
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) windows-test
	$(MAKE) deb
	./scripts/check-package.sh build

clean:
	rm -rf build
