# Front door. `make run` and `make test` install what is missing, build and run.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build test sanitize sanitize-window run bench clean

setup:
	@bash scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Sanitizer builds (build-asan, build-tsan) and their tests.
sanitize: setup
	@JOBS=$(JOBS) bash scripts/sanitize

# The window program under the sanitizers, replaying keyboard input against it.
sanitize-window: setup
	@JOBS=$(JOBS) bash scripts/sanitize_window

run: build
	@bash scripts/run_main_job $(BUILD_DIR)

bench: build
	@bash scripts/run_bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-asan-window
