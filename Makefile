# Thin front of CMake. SANITIZE=address|thread builds into build-<kind>.
# Nothing here downloads but `make contracts` (which `make test` runs): the
# contract mock, Prism at the version tests/prism/package.json pins, and kept
# by `make clean`.
SANITIZE ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BUILD := build$(if $(SANITIZE),-$(SANITIZE))
BUILD_TYPE := $(if $(SANITIZE),RelWithDebInfo,Release)

.PHONY: all deps build contracts test demo bench fuzz install package clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOLVO_SANITIZE=$(SANITIZE)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

PRISM := tests/prism/node_modules/.bin/prism

contracts: $(PRISM)

$(PRISM): tests/prism/package.json | deps
	npm install --prefix tests/prism --no-package-lock --ignore-scripts --no-audit --no-fund --loglevel=error
	touch $@

test: build contracts
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	bash tests/e2e/demo.sh $(BUILD)

bench: build
	bash bench/run $(BUILD)

fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTOLVO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

# The Debian package $(BUILD)/tolvo_<version>_amd64.deb, checked by lintian.
package: build
	rm -f $(BUILD)/tolvo_*_amd64.deb
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error $(BUILD)/tolvo_*_amd64.deb

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-address build-thread build-fuzz
