# Thin wrapper around CMake. `make` builds build/sweep (and its compressed
# manual page and changelog) and nothing else: it needs CMake and a C++20
# compiler, and so do `make install` and `make package`. `make test` builds
# and runs every test in the same folder (GoogleTest needed; see below for
# the two sanitizer builds it adds where clang is installed),
# `make bench` builds and runs the benchmark (BENCH_ARGS, e.g. "--pairs 9
# --case wide-r" or "--tmpfs --jobs", is passed to it; see the README's
# Performance section). Each configures the folder for what it builds, so a
# `make` after a `make test` builds the program alone again. `make
# bench-build` builds the benchmark in $(BENCH_DIR) and runs nothing; with
# LATENCY_FS=OFF it leaves out the latency file system, which is otherwise
# built where libfuse3-dev is installed (CI builds it both ways).
# The makes that CMake's build runs below this one would each say which
# folder they enter and leave: lines that tell nothing here.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
LATENCY_FS ?= ON
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

.PHONY: all build test bench bench-build clean

all: build

build:
	$(CONFIGURE) -DBUILD_TESTING=OFF -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

test:
	$(CONFIGURE) -DBUILD_TESTING=ON -DSWEEP_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	@asan_why=$$($(SANITIZER_MISSING)); \
	if [ -z "$$asan_why" ]; then $(MAKE) asan-test || exit 1; fi; \
	tsan_why=$$($(TSAN_MISSING)); \
	if [ -z "$$tsan_why" ]; then $(MAKE) tsan-test || exit 1; fi; \
	if [ -n "$$asan_why" ]; then \
	    echo "make test: the sanitizer build ($(ASAN_DIR)) was skipped: $$asan_why"; \
	fi; \
	if [ -n "$$tsan_why" ]; then \
	    echo "make test: the ThreadSanitizer build ($(TSAN_DIR)) was skipped: $$tsan_why"; \
	fi

# --- Sanitizers and fuzzing --------------------------------------------------
# `make asan` builds the whole suite with $(CXX_SANITIZE) (clang) under ASan and
# UBSan in $(ASAN_DIR), `make tsan` under ThreadSanitizer in $(TSAN_DIR) (the
# two cannot share a build); `make test` runs both after the g++ suite. Where
# that compiler or a sanitizer's runtime is missing, `make test` runs the
# builds it can and says in its last lines why each other was skipped: `make
# test CXX_SANITIZE=` shows that case on a machine that has clang (as does a
# PATH without clang++). `make check-sanitizer` and `make check-tsan` fail,
# with the same reason, where their build cannot be made (CI runs them, so
# that CI never skips either build).
# `make fuzz` runs each libFuzzer target for FUZZ_TIME seconds, starting from
# the seeds in fuzz/corpus/<target>/ (what it finds stays in
# $(FUZZ_DIR)/corpus/).
CXX_SANITIZE ?= clang++
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 20
FUZZ_TARGETS = arguments match

# $(call sanitizer_missing,FLAG,PROGRAM) prints why a build with
# -fsanitize=FLAG cannot be made here, or nothing when it can: PROGRAM (its
# lines joined by \n), built and linked so, must run.
comma := ,
sanitizer_missing = \
	if [ -z "$(CXX_SANITIZE)" ]; then \
	    echo "CXX_SANITIZE is empty"; \
	elif ! command -v "$(CXX_SANITIZE)" >/dev/null 2>&1; then \
	    echo "$(CXX_SANITIZE) is not installed (Debian package clang)"; \
	else \
	    probe=$$(mktemp -d) && \
	    printf '%b\n' '$(2)' >"$$probe/probe.cpp" && \
	    if ! "$(CXX_SANITIZE)" -fsanitize=$(1) -o "$$probe/probe" "$$probe/probe.cpp" \
	        >/dev/null 2>&1; then \
	        echo "$(CXX_SANITIZE) cannot link with -fsanitize=$(1) (Debian package libclang-rt-dev)"; \
	    elif ! "$$probe/probe" >/dev/null 2>&1; then \
	        echo "a program built with -fsanitize=$(1) does not run here"; \
	    fi; \
	    rm -rf "$$probe"; \
	fi
SANITIZER_MISSING = $(call sanitizer_missing,address$(comma)undefined,int main() { return 0; })
# The ThreadSanitizer probe starts a thread: the runtime maps its shadow
# memory at fixed addresses, which some kernels' address layouts do not leave
# free, and then no program built with it starts.
TSAN_PROBE = \#include <thread>\nint main() { std::thread([] {}).join(); }
TSAN_MISSING = $(call sanitizer_missing,thread,$(TSAN_PROBE))

.PHONY: asan asan-test check-sanitizer tsan tsan-test check-tsan fuzz

# The two sanitizer builds differ in their folder, their CMake option, their
# name and what they need.
asan asan-test check-sanitizer: SAN_DIR = $(ASAN_DIR)
asan asan-test check-sanitizer: SAN_OPTION = SWEEP_SANITIZE
asan asan-test check-sanitizer: SAN_NAME = the sanitizer build
asan asan-test check-sanitizer: SAN_MISSING = $(SANITIZER_MISSING)
tsan tsan-test check-tsan: SAN_DIR = $(TSAN_DIR)
tsan tsan-test check-tsan: SAN_OPTION = SWEEP_TSAN
tsan tsan-test check-tsan: SAN_NAME = the ThreadSanitizer build
tsan tsan-test check-tsan: SAN_MISSING = $(TSAN_MISSING)

asan tsan:
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CXX_SANITIZE) \
	    -D$(SAN_OPTION)=ON -DBUILD_TESTING=ON
	cmake --build $(SAN_DIR) -j $(JOBS)

asan-test: asan
tsan-test: tsan
asan-test tsan-test:
	ctest --test-dir $(SAN_DIR) --output-on-failure --no-tests=error -j $(JOBS)

check-sanitizer check-tsan:
	@why=$$($(SAN_MISSING)); \
	if [ -n "$$why" ]; then echo "$(SAN_NAME) cannot be made here: $$why" >&2; exit 1; fi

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

bench-build:
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSWEEP_BENCH=ON \
	    -DSWEEP_LATENCY_FS=$(LATENCY_FS)
	cmake --build $(BENCH_DIR) -j $(JOBS)

# --- Installation and the Debian package -------------------------------------
# `make install` copies the binary to $(DESTDIR)$(PREFIX)/bin, the manual
# page to $(DESTDIR)$(PREFIX)/share/man/man1 and the completions for bash,
# zsh and fish to share/bash-completion/completions/sweep,
# share/zsh/site-functions/_sweep and share/fish/vendor_completions.d/sweep.fish
# below it; `make uninstall` removes those five files again (give it the same
# PREFIX and DESTDIR); `make package` builds the Debian package
# $(BUILD_DIR)/sweep_1.0_<arch>.deb.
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
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR)
