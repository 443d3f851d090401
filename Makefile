# Thin wrapper over CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Checks the Debian packages a target needs and installs the missing ones (or says how).
# `make test SETUP=true` skips it.
SETUP ?= tools/setup-deps

.PHONY: all build test demo sanitize bench deb fuzz clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test:
	$(SETUP) test
	cmake -S . -B $(BUILD) -DQORP_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

# The main job: program the bundled example into a virtual chip and verify it.
demo:
	$(SETUP) demo
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target qorp
	./examples/demo.sh $(BUILD)/qorp

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="$(CMAKE_FLAGS) -DQORP_SANITIZE=ON"

# Every fuzz target for FUZZ_SECONDS each, in parallel; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	$(SETUP) fuzz
	CXX=clang++ cmake -S . -B build-fuzz -DQORP_FUZZ=ON -DQORP_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Builds every benchmark and prints every mode's figures on the virtual board against what the
# board and the chip allow, what the example jobs cost on the virtual board's clock, and the
# margin of every timing over its datasheet minimum (failing where one is under its goal).
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target bench
	$(BUILD)/prog_bench
	$(BUILD)/job_bench
	$(BUILD)/margin_bench

# A Debian package of the tool, built for /usr, in build-deb/.
deb:
	$(SETUP) deb
	cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DQORP_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-deb -j$(JOBS) --target qorp
	cd build-deb && cpack -G DEB

clean:
	rm -rf build build-sanitize build-deb build-fuzz
