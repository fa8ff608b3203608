# Thin wrapper over the CMake presets, for the two commands in the README.
# Each target first installs the Debian packages it needs (setup/packages.txt)
# if any are missing; `make TARGET INSTALL=no` only checks, and stops if so.
# `make help` lists the targets; plain `make` is `make run`.
.PHONY: run test clang test-platforms mutants bench trace lint help clean

# Each recipe is one bash script that stops at its first failed line (a line
# of its own each: set -e passes over a failure inside an && list), so that
# a failed build never runs the old program, and that holds the tree's lock
# from its first line to its last.
SHELL = bash
.SHELLFLAGS = -euo pipefail -c
.ONESHELL:
# One run at a time in a tree: a second make here refuses in one line rather
# than configure or build beside the first. The lock is the recipe's shell's
# open file, so it goes with that shell whatever ends it; another tree's make
# never holds this one up.
tree_busy = echo "make $@: another make is at work in this tree (build/.lock); try again once it ends"
hold_tree = mkdir -p build; exec {lock}>build/.lock; flock -n "$$lock" || { $(tree_busy) >&2; exit 1; }
setup = INSTALL='$(INSTALL)' bash setup/setup.sh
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

# $(call workflows,BUILD...): each build's workflow (CMakePresets.json:
# configure, build, every test by ctest with its record in
# build/BUILD/tests.xml), one after another, so that the tests that need the
# machine to themselves (RUN_SERIAL) have nothing of this run beside them.
# Each build is tried even when one before it failed; the last line names
# the builds whose workflow failed. A Ctrl-C ends the whole target: ctest
# answers it with a plain failure, which would let the loop go on.
define workflows
trap 'exit 130' INT
trap 'exit 143' TERM
export CMAKE_BUILD_PARALLEL_LEVEL=$${CMAKE_BUILD_PARALLEL_LEVEL:-$$(nproc)}
export CTEST_PARALLEL_LEVEL=$${CTEST_PARALLEL_LEVEL:-$$(nproc)}
failed=()
$(foreach build,$(1),$(call workflow,$(build)))
[ $${#failed[@]} -eq 0 ] || { echo "make $@: FAILED in $${failed[*]} (above)" >&2; exit 1; }
echo "make $@: every test passed in $(1)"
endef
define workflow
echo "make $@: $(1): configure, build and test (cmake --workflow --preset $(1))"
cmake --workflow --preset $(1) || failed+=($(1))

endef

## run: build the optimised program (build/release/hand_off) and run it
run:
	@$(hold_tree)
	$(setup) run
	cmake --preset $(builds_run)
	cmake --build --preset $(builds_run)
	./build/$(builds_run)/hand_off

## test: build and run every test: plain, under ThreadSanitizer and under AddressSanitizer
test:
	@$(hold_tree)
	$(setup) test
	$(call workflows,$(builds_test))

## clang: build with clang, where warnings are errors too, and run every test
clang:
	@$(hold_tree)
	$(setup) clang
	$(call workflows,$(builds_clang))

## test-platforms: build for Windows (under Wine), 64-bit Arm (under qemu) and libc++, and test each
test-platforms:
	@$(hold_tree)
	$(setup) test-platforms
	$(call workflows,$(builds_test-platforms))

## mutants: show that the tests catch each fault of tests/mutants/, in a copy of the sources
# Faults run side by side on a few copies, each with a build of its own
# (build/mutants/); the unchanged code must pass the same tests.
mutants:
	@$(hold_tree)
	$(setup) mutants
	bash tests/mutants/run.sh

## bench: build as shipped; print start-up figures and the cost per item, with their spread
# Each figure is also written to build/bench/figures.json, and the cost per
# item plotted to build/bench/per_item.svg. About two minutes.
bench:
	@$(hold_tree)
	$(setup) bench
	bash bench/run.sh

## trace: trace one run on one CPU and one on all CPUs, drawn as timelines (build/trace/)
# The run on all CPUs is the first of up to 200 with a wake-up on another
# CPU. The traces are Chrome trace-event JSON, beside the pictures, for
# Perfetto's UI or chrome://tracing.
trace:
	@$(hold_tree)
	$(setup) trace
	bash trace/run.sh

## lint: check the formatting, shellcheck every shell file, clang-tidy the program
# tools/lint.sh: its last line says what it checked and that it passed, or
# what failed.
lint:
	@$(hold_tree)
	$(setup) lint
	bash tools/lint.sh

## help: list the targets
help:
	@echo 'usage: make [TARGET] [INSTALL=no]   (plain make is make run)'
	sed -n 's/^## \([^:]*\): \(.*\)/  \1\t\2/p' $(MAKEFILE_LIST) | expand -t 18

## clean: remove every build tree (all of build/ but its lock)
# The lock stays: a run that holds it keeps its open file, and would
# otherwise go on beside one that made it anew.
clean:
	@$(hold_tree)
	find build -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +

# Any other target is a typo: say where the targets are, in one line. The
# Makefile itself is never remade, so this rule runs for nothing else.
Makefile: ;
%:
	$(error no target '$@' here: make help lists them)
