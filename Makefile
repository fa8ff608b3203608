# Thin wrapper over the CMake presets, for the two commands in the README.
# Each target first installs the Debian packages it needs (setup/packages.txt)
# if any are missing; `make TARGET INSTALL=no` only checks, and stops if so.
.PHONY: run test clang test-platforms bench lint clean

setup = @INSTALL='$(INSTALL)' bash setup/setup.sh

# Build the optimised program and run it.
run:
	$(setup) run
	cmake --preset release
	cmake --build --preset release
	./build/release/hand_off

# Build and run every test: plainly, then under ThreadSanitizer, then under
# AddressSanitizer with UndefinedBehaviorSanitizer.
test:
	$(setup) test
	cmake --workflow --preset dev
	cmake --workflow --preset tsan
	cmake --workflow --preset asan

# Build with clang, where warnings are errors too, and run every test.
clang:
	$(setup) clang
	cmake --workflow --preset clang

# Build for the other platforms and run their tests: 64-bit Windows with
# MinGW-w64, under Wine; 64-bit Arm Linux, under qemu-user; clang with libc++.
test-platforms:
	$(setup) test-platforms
	cmake --workflow --preset windows
	cmake --workflow --preset aarch64
	cmake --workflow --preset libcxx

# Build as shipped and print the start-up ratios and the per-item table, each
# figure with its spread; write them to build/bench/figures.json, and plot the
# cost per item to build/bench/per_item.svg. About two minutes.
bench:
	$(setup) bench
	bash bench/run.sh

# Formatting and static analysis of the program (needs the dev build's
# compile_commands.json).
lint: SHELL := bash
lint: .SHELLFLAGS := -o pipefail -ec
lint:
	$(setup) lint
	cmake --preset dev
	clang-format --dry-run -Werror src/*.cpp src/*.h tests/*.cpp tests/*.h tests/*.c bench/*.cpp bench/*.c
	clang-tidy -p build/dev --quiet src/*.cpp 2>&1 | { grep -v 'warnings generated\.$$' || true; }

clean:
	rm -rf build
