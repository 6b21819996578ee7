# Duplink: the two commands a new machine needs.
#   make demo   install what is missing, build, and flash the simulated handheld
#   make test   install what is missing, build, and run every test suite
#   make lint   format, layering, shellcheck, links and clang-tidy checks; make format applies the layout
#   make fuzz   the libFuzzer targets (clang, build-fuzz/), each for FUZZ_SECONDS
#   make deb    the Debian packages duplink, duplink-gui and duplink-sim in build-deb/, checked by lintian
#   make test-packages  the packages installed into a clean Debian 12 root, and used there
#   make test-lab  two simulated benches behind ser2net, LAVA jobs (lava-run) and labgrid on them
# BUILD selects the build directory, SANITIZE a sanitizer build (address,undefined or thread),
# WERROR=1 a build that fails on any compiler warning (in build-werror unless BUILD is given).
WERROR ?= 0
ifeq ($(WERROR),1)
BUILD ?= build-werror
endif
BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test test-lab demo bench fuzz lint format install deb test-packages clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDUPLINK_SANITIZE=$(SANITIZE) \
	  -DDUPLINK_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@scripts/run-tests $(BUILD)

# A lab of two hosts' benches on this one (tests/lab/run-lab); loopback only.
test-lab: build
	@tests/lab/run-lab $(BUILD)

demo: configure
	@scripts/demo $(BUILD) $(JOBS)

bench:
	@$(MAKE) --no-print-directory build BUILD=build-release BUILD_TYPE=Release
	@scripts/bench build-release

lint: build
	@scripts/lint $(BUILD)

# Rewrites the tree's C++ files in the layout of .clang-format.
format: deps
	@git ls-files -z -- 'src/*.cpp' 'src/*.h' 'sim/*.cpp' 'sim/*.h' 'bench/*.cpp' 'bench/*.h' 'station/*.cpp' 'station/*.h' \
	  'tests/*.cpp' 'tests/*.h' 'resources/*.cpp' 'resources/*.h' | xargs -0 clang-format -i

fuzz: deps
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DDUPLINK_FUZZ=ON -DDUPLINK_TESTS=OFF -DDUPLINK_WITH_QT=OFF >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target duplink_fuzzers
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

deb: deps
	@JOBS=$(JOBS) scripts/make-deb build-deb

# The clean root is cached in ~/.cache/duplink between runs (DUPLINK_TEST_ROOT_CACHE moves it).
test-packages: deb
	@scripts/test-packages build-deb

install: build
	@cmake --install $(BUILD)

clean:
	rm -rf build build-*
