# Thin wrapper over the CMake presets, for the two commands in the README.
# Each target first installs the Debian packages it needs (setup/packages.txt)
# if any are missing; `make TARGET INSTALL=no` only checks, and stops if so.
# `make help` lists the targets; plain `make` is `make run`.
.PHONY: run test clang test-platforms mutants bench trace lint help clean

setup = @INSTALL='$(INSTALL)' bash setup/setup.sh
# One run at a time in a tree: every line of these targets runs holding
# build/.lock (tools/in_tree.sh), so that a second make here waits for the
# first, and says so, rather than configure or build beside it.
run test clang test-platforms mutants bench trace lint clean: SHELL = bash tools/in_tree.sh $@
# The builds that each target makes, by their presets (CMakePresets.json),
# named here alone: each recipe passes its own on, or runs a script that
# makes that one by name (bench/run.sh, trace/run.sh, tests/mutants/run.sh);
# tooling.make holds each recipe, and each script that it runs, to them.
builds_run := release
builds_test := dev tsan asan
builds_clang := clang
builds_test-platforms := windows aarch64 libcxx
builds_mutants := dev
builds_bench := bench
builds_trace := dynamic
builds_lint := lint
# The builds' own makes run below this one, and would say "Entering
# directory" and "Leaving directory" around each of their steps.
MAKEFLAGS += --no-print-directory

## run: build the optimised program (build/release/hand_off) and run it
run:
	$(setup) run
	cmake --preset $(builds_run) && cmake --build --preset $(builds_run) && ./build/$(builds_run)/hand_off

## test: build and run every test: plain, under ThreadSanitizer and under AddressSanitizer
test:
	$(setup) test
	bash tests/run.sh $(builds_test)

## clang: build with clang, where warnings are errors too, and run every test
clang:
	$(setup) clang
	bash tests/run.sh $(builds_clang)

## test-platforms: build for Windows (under Wine), 64-bit Arm (under qemu) and libc++, and test each
test-platforms:
	$(setup) test-platforms
	bash tests/run.sh $(builds_test-platforms)

## mutants: show that the tests catch each fault of tests/mutants/, in a copy of the sources
# Faults run side by side on a few copies, each with a build of its own
# (build/mutants/); the unchanged code must pass the same tests. About two
# minutes.
mutants:
	$(setup) mutants
	bash tests/mutants/run.sh

## bench: build as shipped; print start-up figures and the cost per item, with their spread
# Each figure is also written to build/bench/figures.json, and the cost per
# item plotted to build/bench/per_item.svg. About two minutes.
bench:
	$(setup) bench
	bash bench/run.sh

## trace: trace one run on one CPU and one on all CPUs, drawn as timelines (build/trace/)
# The run on all CPUs is the first of up to 200 with a wake-up on another
# CPU. The traces are Chrome trace-event JSON, beside the pictures, for
# Perfetto's UI or chrome://tracing.
trace:
	$(setup) trace
	bash trace/run.sh

## lint: check the formatting, shellcheck every shell file, clang-tidy the program
# tools/lint.sh: its last line says what it checked and that it passed, or
# what failed.
lint:
	$(setup) lint
	bash tools/lint.sh

## help: list the targets
help:
	@echo 'usage: make [TARGET] [INSTALL=no]   (plain make is make run)'
	@sed -n 's/^## \([^:]*\): \(.*\)/  \1\t\2/p' $(MAKEFILE_LIST) | expand -t 18

## clean: remove every build tree (all of build/ but its lock)
# The lock stays: a run waiting for it would go on beside one that made it
# anew.
clean:
	find build -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +

# Any other target is a typo: say where the targets are, in one line. The
# Makefile itself is never remade, so this rule runs for nothing else.
Makefile: ;
%:
	$(error no target '$@' here: make help lists them)
