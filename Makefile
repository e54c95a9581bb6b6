# Thin wrapper around CMake. `make` builds build/sweep (and its compressed
# manual page) and nothing else: it needs CMake and a C++20 compiler. `make
# test` builds and runs every test in the same folder (GoogleTest needed),
# `make bench` builds and runs the benchmark (BENCH_ARGS, e.g. "--pairs 9
# --case wide-r", is passed to it). Each configures the folder for what it
# builds, so a `make` after a `make test` builds the program alone again.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

.PHONY: all build test bench clean

all: build

build:
	$(CONFIGURE) -DBUILD_TESTING=OFF -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: asan
	$(CONFIGURE) -DBUILD_TESTING=ON -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure --no-tests=error -j $(JOBS)

# --- Sanitizers and fuzzing --------------------------------------------------
# `make asan` builds the whole suite with clang under ASan and UBSan in
# $(ASAN_DIR); `make test` runs it after the normal build. `make fuzz` runs each
# libFuzzer target for FUZZ_TIME seconds, starting from the seeds in
# fuzz/corpus/<target>/ (what it finds stays in $(FUZZ_DIR)/corpus/).
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 20
FUZZ_TARGETS = arguments match

.PHONY: asan fuzz

asan:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSWEEP_SANITIZE=ON \
	    -DBUILD_TESTING=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)

fuzz:
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DSWEEP_FUZZ=ON \
	    -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_DIR)/corpus/$$t && \
	    $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=12000 \
	        -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done
# --- end of sanitizers and fuzzing -------------------------------------------

bench:
	$(CONFIGURE) -DBUILD_TESTING=OFF -DSWEEP_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	$(BUILD_DIR)/bench/sweep_bench $(BUILD_DIR)/sweep $(BENCH_ARGS)

# --- Installation and the Debian package -------------------------------------
# `make install` copies the binary to $(DESTDIR)$(PREFIX)/bin and the manual
# page to $(DESTDIR)$(PREFIX)/share/man/man1; `make uninstall` removes those
# two files again (give it the same PREFIX and DESTDIR); `make package` builds
# the Debian package $(BUILD_DIR)/sweep_1.0_<arch>.deb.
PREFIX ?= /usr/local

.PHONY: install uninstall package

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall: build
	DESTDIR="$(DESTDIR)" cmake -D PREFIX="$(PREFIX)" -P $(BUILD_DIR)/uninstall.cmake

package: build
	cd $(BUILD_DIR) && cpack -G DEB
# --- end of installation and the Debian package ------------------------------

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
