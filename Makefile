# Two commands do everything on a fresh Debian 12 machine: `make demo` and `make test`.
# Each installs what is missing first (scripts/setup.sh), then configures and builds.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: setup configure build test demo bench fuzz clean

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja") \
	  -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

# The whole suite on PulseAudio, then the tests that talk to a sound server (the audio and
# end-to-end labels) once more on PipeWire.
test: build
	bash scripts/run-tests.sh $(BUILD)
	QUORVEL_TEST_SERVER=pipewire bash scripts/run-tests.sh $(BUILD) -L 'audio|e2e'

demo: build
	bash scripts/demo.sh $(BUILD)

bench: setup
	bash scripts/bench.sh $(BUILD)-bench

# The fuzz targets (tests/fuzz) in a Clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
# each run for FUZZ_SECONDS on top of its seeds; fails on the first crash.
FUZZ_SECONDS ?= 60
fuzz:
	@QUORVEL_SETUP_SANITIZERS=1 bash scripts/setup.sh
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja") \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=address,undefined -DQUORVEL_FUZZ=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz --target quorvel_fuzzers
	bash scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz
