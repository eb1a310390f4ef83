# The two commands of the README: `make run` and `make test`.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: run test build configure deps asan tsan fuzz clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# Builds only the service itself, then runs it in the foreground.
run: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target vorlacastd
	exec ./build/$(PRESET)/daemon/vorlacastd

test: build
	ctest --preset $(PRESET) -j $(JOBS)

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

fuzz:
	$(MAKE) test PRESET=fuzz

clean:
	rm -rf build
