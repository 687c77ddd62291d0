# The README's commands: `make demo` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
DEMO_DIR   ?= $(BUILD)/demo

.PHONY: all build test asan-test demo sample install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDORVEX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Exports the "General" conference of a scratch copy of the sample base;
# the bundled files in examples/ are never marked.
demo: build
	rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)/out
	cp examples/* $(DEMO_DIR)/
	cd $(DEMO_DIR) && $(abspath $(BUILD))/dorvex3 General out; echo "exit status $$?"
	@echo "--- dump files written to $(DEMO_DIR)/out:"
	@ls -l $(DEMO_DIR)/out
	@echo "--- the first of them:"
	@cat "$(DEMO_DIR)/out/$$(ls $(DEMO_DIR)/out | head -n 1)" | tr -d '\r'

# Regenerates the bundled sample message base.
sample: build
	$(BUILD)/make_sample examples

# Installs the three programs and the manual page; DESTDIR stages them.
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
