# Duplink: the two commands a new machine needs.
#   make demo   install what is missing, build, and flash the simulated handheld
#   make test   install what is missing, build, and run every test suite
# BUILD selects the build directory, SANITIZE a sanitizer build (address,undefined or thread).
BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test demo bench install clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDUPLINK_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@scripts/run-tests $(BUILD)

demo: build
	@scripts/demo $(BUILD)

bench:
	@$(MAKE) --no-print-directory build BUILD=build-release BUILD_TYPE=Release
	@scripts/bench build-release

install: build
	@cmake --install $(BUILD)

clean:
	rm -rf build build-*
