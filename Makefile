# The two everyday commands are `make demo` and `make test`; both install what is missing first.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo asan test-asan tsan test-tsan fuzz bench debug format clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@scripts/demo build/$(PRESET)

debug:
	$(MAKE) build PRESET=debug

asan:
	$(MAKE) build PRESET=asan

test-asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) build PRESET=tsan

# ThreadSanitizer over the threading-heavy folders.
test-tsan: tsan
	ctest --preset tsan -j $(JOBS) -L 'runtime|transport|engine'

# libFuzzer programs (clang); run one with build/fuzz/tests/fuzz/<name> -max_total_time=60.
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# The micro-benchmarks, then the whole program against the test peer beside a bare TLS copy
# (bench/program_bench: root, a few minutes; not part of the test suite).
bench: build
	@for b in $$(find build/$(PRESET)/bench -maxdepth 1 -type f -executable -name '*_bench' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done
	@echo "== bench/program_bench"; bench/program_bench build/$(PRESET)

format:
	@tools/format

clean:
	rm -rf build
