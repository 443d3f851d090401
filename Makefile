# Thin wrapper over CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test demo sanitize bench fuzz clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The main job: program the bundled example into a virtual chip and verify it.
demo: build
	./examples/demo.sh $(BUILD)/qorp

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="$(CMAKE_FLAGS) -DQORP_SANITIZE=ON"

# Every fuzz target for FUZZ_SECONDS each, in parallel; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DQORP_FUZZ=ON -DQORP_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j$(JOBS)
	./fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target bench

clean:
	rm -rf build build-sanitize build-fuzz
