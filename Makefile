# Thin wrapper over CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test demo sanitize bench clean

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

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target bench

clean:
	rm -rf build build-sanitize
