# make run   - install what is missing, build, start the service
# make test  - install what is missing, build, run every test, then the unit
#              and black-box tests again under the sanitizer builds
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# Sanitizer variants, each in its own build folder ($(BUILD)-address,
# $(BUILD)-thread) without the Windows program: AddressSanitizer with
# UndefinedBehaviorSanitizer built by Clang, which also keeps the code base
# building with Clang, and ThreadSanitizer built by GCC.
SANITIZED := address thread
compiler.address := clang++
compiler.thread := g++
SANITIZED_TESTS := '^(unit|e2e|online)$$'

.PHONY: all setup build run test clean $(SANITIZED:%=build-%)

all: build

setup:
	./scripts/setup.sh

build: setup
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$$(nproc)

$(SANITIZED:%=build-%): build-%: setup
	@test -f $(BUILD)-$*/CMakeCache.txt || cmake -S . -B $(BUILD)-$* $(GENERATOR) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(compiler.$*) \
	    -DVANTOOR_SANITIZE=$* -DVANTOOR_WINDOWS=OFF
	cmake --build $(BUILD)-$* -j$$(nproc)

run: build
	./$(BUILD)/vantoor

# Every run happens even when an earlier one fails; any failure fails make.
test: build $(SANITIZED:%=build-%)
	@status=0; \
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc) || status=1; \
	for s in $(SANITIZED); do \
	    echo "== unit and black-box tests, $$s sanitizer"; \
	    ctest --test-dir $(BUILD)-$$s -L $(SANITIZED_TESTS) --output-on-failure -j$$(nproc) || status=1; \
	done; \
	exit $$status

clean:
	rm -rf $(BUILD) $(SANITIZED:%=$(BUILD)-%)
