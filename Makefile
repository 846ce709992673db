# Front door: `make` installs what is missing (when it may) and builds;
# `make test` builds and runs every test. SANITIZE=1 builds and tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in a folder of its own;
# TSAN=1 builds with ThreadSanitizer and runs the tests of threads.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ifeq ($(SANITIZE),1)
BUILD ?= build-sanitize
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVO_SANITIZE=ON
else ifeq ($(TSAN),1)
BUILD ?= build-tsan
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVO_TSAN=ON
TEST_FILTER = -R 'Threads|thread|parallel'
else
BUILD ?= build
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release
endif

.PHONY: all deps build test clean install uninstall
all: build

deps:
	@sh scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The tests run with a fresh temporary directory of their own; anything
# left in it afterwards is listed and fails the run.
TEST_TMP = $(abspath $(BUILD))/tmp-test
test: build
	rm -rf $(TEST_TMP) && mkdir -p $(TEST_TMP)
	cd $(BUILD) && TMPDIR=$(TEST_TMP) ctest --output-on-failure -j $(JOBS) --timeout 900 $(TEST_FILTER); \
	  st=$$?; sh $(CURDIR)/scripts/tmp-leftovers $(TEST_TMP) || st=1; exit $$st

# make install [PREFIX=/usr/local] [DESTDIR=staging]: through CMake's rules,
# so that cmake --install does the same. make uninstall removes what the
# last install put there.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then \
	  while IFS= read -r f; do rm -f "$$f"; done < $(BUILD)/install_manifest.txt; \
	  echo "removed the files listed in $(BUILD)/install_manifest.txt"; \
	else echo "nothing installed from $(BUILD)"; fi

clean:
	rm -rf build build-sanitize build-tsan
