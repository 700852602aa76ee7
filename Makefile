# The two everyday commands are `make demo` and `make test`; both install what is missing first.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo asan test-asan debug format clean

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

format:
	@tools/format

clean:
	rm -rf build
