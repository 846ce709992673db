# Front door: `make` installs the build dependencies that are missing (when
# it may) and builds; `make test` adds the test peers, builds and runs every
# test. Both lists are debian/control's Build-Depends (scripts/install-deps).
# SANITIZE=1 builds and tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own;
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

.PHONY: all deps test-deps build test clean install uninstall
all: build

deps:
	@sh scripts/install-deps

test-deps:
	@sh scripts/install-deps --test

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The tests run with a fresh temporary directory of their own; anything
# left in it afterwards is listed and fails the run.
TEST_TMP = $(abspath $(BUILD))/tmp-test
test: test-deps build
	rm -rf $(TEST_TMP) && mkdir -p $(TEST_TMP)
	cd $(BUILD) && TMPDIR=$(TEST_TMP) ctest --output-on-failure -j $(JOBS) --timeout 900 $(TEST_FILTER); \
	  st=$$?; sh $(CURDIR)/scripts/tmp-leftovers $(TEST_TMP) || st=1; exit $$st

# make install [PREFIX=/usr/local] [DESTDIR=staging]: through CMake's rules,
# so that cmake --install does the same, keeping a record in
# $(BUILD)/install_record.txt. make uninstall, with the same PREFIX and
# DESTDIR, removes what the last install put there: its files, and the
# directories it made once they are empty; below DESTDIR when there is one.
PREFIX ?= /usr/local
install: build
	@sh scripts/install-tree install $(BUILD) $(PREFIX)

uninstall:
	@sh scripts/install-tree uninstall $(BUILD) $(PREFIX)

clean:
	rm -rf build build-sanitize build-tsan
