# One command each; the work is done by the CMake presets (CMakePresets.json).
.PHONY: all check test build example bench clean deb deps windows windows-check

# ctest runs as many tests at a time as the machine has processors, unless
# CTEST_PARALLEL_LEVEL says otherwise.
export CTEST_PARALLEL_LEVEL ?= $(shell nproc)

all: build

# Configures and builds the optimised build, build/release; runs no test.
build:
	cmake --preset release >/dev/null || cmake --preset release
	cmake --build --preset release

# Installs what the build and the tests need and this machine lacks (Debian
# and Ubuntu; nothing when nothing is missing).
deps:
	scripts/install-build-deps

# The format check and clang-tidy first (scripts/format-check,
# scripts/tidy-check); then every test, in the optimised build, under the
# address and undefined-behaviour sanitizers, under ThreadSanitizer (but those
# tests/CMakeLists.txt labels no-tsan), and built with clang++; after each,
# the tests that skipped and why.
CHECK_PRESETS = release sanitize tsan clang

check: deps
	scripts/format-check
	scripts/tidy-check
	@set -e; for preset in $(CHECK_PRESETS); do \
	  cmake --workflow --preset $$preset; \
	  scripts/skipped-tests build/$$preset/Testing/Temporary/LastTest.log | sed "1s/^/$$preset: /"; \
	done

test: check

clean:
	rm -rf build

# Times Kestrel against GNU sort, Miller and cat (bench/README.md).
bench:
	bench/compare

# Builds kestrel alone (build/program, no tests) and sorts a bundled example
# file (by name, the first 18 bytes); installs only what that build needs.
example:
	scripts/install-build-deps --build-only
	cmake --workflow --preset program
	cd build && ./program/kestrel ../examples/names.txt names.sorted.txt CRLF '1(18)' && cat names.sorted.txt

# The Debian package, build/release/kestrel_<version>_<arch>.deb.
deb: build
	cd build/release && cpack -G DEB

# kestrel.exe for 64-bit Windows, cross-built with MinGW-w64, and the zip to
# ship it in, build/windows/kestrel-<version>-win64.zip; installs only the
# cross toolchain and what the cross-build needs.
windows:
	scripts/install-build-deps --windows
	cmake --preset windows >/dev/null || cmake --preset windows
	cmake --build --preset windows
	cd build/windows && cpack -G ZIP

# The Windows build's tests, run under Wine.
windows-check:
	scripts/install-build-deps --windows-check
	scripts/windows-check
