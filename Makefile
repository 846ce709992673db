# Front door: `make` installs what is missing (when it may) and builds;
# `make test` builds and runs every test. SANITIZE=1 builds and tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of its own;
# TSAN=1 the same with ThreadSanitizer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(TSAN),1)
BUILD ?= build-tsan
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVO_TSAN=ON
else ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVO_SANITIZE=ON
else
BUILD ?= build
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release
endif

.PHONY: all deps build test clean
all: build

deps:
	@sh scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf build build-sanitize build-tsan
