# The README's commands: `make demo` and `make test`. They first install
# what they need and the machine lacks (tools/install-deps); every other
# target only checks for what it needs and names what is missing, so that a
# packager's build never runs apt-get. All build with warnings as errors,
# the developers' and CI's setting.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
DEMO_BUILD ?= build-demo
# Parallel jobs: JOBS=N, else the N of make -jN, else every core.
JOBS       ?= $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(shell nproc))
DEMO_DIR   ?= $(DEMO_BUILD)/demo
WERROR     ?= -DDORVEX_WERROR=ON

BENCH_BUILD  ?= build-bench
BENCH_WORK   ?= $(BENCH_BUILD)/work
WIN_BUILD    ?= build-windows
WINE         ?= /usr/lib/wine/wine64
WINESERVER   ?= /usr/lib/wine/wineserver
WINE_PREFIX  ?= $(abspath $(WIN_BUILD))/wine
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

DEPS = tools/install-deps --check
test demo: DEPS = tools/install-deps

.PHONY: all build test asan-test tsan-test release-check fuzz bench windows windows-test package reproducible-check demo sample install uninstall clean

all: build

build:
	$(DEPS) test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test:
	$(DEPS) test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDORVEX_SANITIZE=ON $(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The same suite under ThreadSanitizer: the walk and the deliverer of a
# run share its batches and its names.
tsan-test:
	$(DEPS) test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDORVEX_TSAN=ON $(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# The whole tree with its tests in release builds of GCC and of clang, as
# a packager builds it; the suite runs on the clang one.
release-check:
	$(DEPS) ci
	cmake -S . -B build-gcc-release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release $(WERROR)
	cmake --build build-gcc-release -j $(JOBS)
	cmake -S . -B build-clang-release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release $(WERROR)
	cmake --build build-clang-release -j $(JOBS)
	ctest --test-dir build-clang-release --output-on-failure -j $(JOBS)

# The Windows console build: dorvex.exe, dorvex3.exe and dorvex16.exe.
windows:
	$(DEPS) package
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DDORVEX_TESTS=OFF $(WERROR)
	cmake --build $(WIN_BUILD) -j $(JOBS)

# The end-to-end suite against the .exe files under wine. Wine reads the
# arguments in the locale's charset: a single-byte one passes every byte as
# typed, as a Windows console with its ANSI code page does.
END_TO_END = CommandLine.*:ExportRun.*:DumpLayout.*:ConferenceLookup.*:NoMessageLost.RealDiskFullOnTmpfs:ExactlyOnce.OverlappingRunsOfOneArea:ExactlyOnce.AConsoleNobodyReadsIsNoReasonToStop:Info.Commands:Info.Errors:Info.OneDateRuleInEveryCommand:Info.TableRowsSplitAtTheirTabsOnly:Info.AnsiGlyphsAndCodePagesOfRealText:Info.UsageErrorsAndCutTexts:InfoMail.MessageIdsAndReplies:InfoMail.MaildirRerunsAddOnlyWhatIsNew:InfoMail.PythonReadsEveryExportBack:Serve.ExactRepliesOverStdio:Serve.IdsAreThoseOfTheMaildirExport:Serve.OneMessageInTwoAreasIsOneArticle:ServeState.APackReplacingTheFilesWhileServedIsSeenAtTheNextGroup:ServeState.APackMayMoveTheFilesAsideWhileTheServerHoldsThem:ServeLoad.AKeptLoadServesWhatALoadFromTheTextsServes:ServeLoad.TheLoadsOfAreasGoneFromTheBaseAreRemoved:ServeLoad.ALoadOfFilesJustWrittenIsNotKept
# The suite has a wine prefix of its own and one wineserver for the whole
# run: a server that quits after each program's end resets the next one's
# connection when that comes at the moment it quits. The warm-up (which
# makes the prefix) ends with its own server; then the persistent one
# starts, and is stopped at the end whatever the outcome.
# Every wine process runs without address randomization (the tests, and the
# programs they start, inherit it). Wine maps the shared user data page at
# 0x7ffe0000 when it starts, and without its preloader (Debian ships none)
# nothing keeps that page free: the loader lies at 0x7d000000 and the
# kernel starts its heap anywhere in the 1 GiB above it, so about one start
# in a few thousand found the heap there and exited 1, its one line of
# error silenced. Unrandomized, the heap starts right after the loader,
# 48 MiB below the page. Wine's errors of memory layout stay on: should a
# start fail so again, the test that ran it shows why.
NO_ASLR = setarch x86_64 --addr-no-randomize
windows-test: windows build
	$(DEPS) ci
	mkdir -p $(WIN_BUILD)/locale
	localedef -i en_US -f ISO-8859-1 $(WIN_BUILD)/locale/en_US.ISO-8859-1
	export WINEPREFIX=$(WINE_PREFIX) WINEDEBUG=-all,err+virtual; \
	$(WINESERVER) -k 2>/dev/null; \
	$(NO_ASLR) $(WINE) $(WIN_BUILD)/dorvex.exe >/dev/null 2>&1; \
	$(WINESERVER) -w && $(WINESERVER) -p || exit 1; \
	LOCPATH=$(abspath $(WIN_BUILD))/locale LC_ALL=en_US.ISO-8859-1 \
	DORVEX_TEST_LAUNCHER=$(WINE) DORVEX_TEST_BIN_DIR=$(abspath $(WIN_BUILD)) DORVEX_TEST_EXE_SUFFIX=.exe \
	  $(NO_ASLR) $(BUILD)/tests/dorvex_tests --gtest_filter='$(END_TO_END)'; \
	status=$$?; $(WINESERVER) -k; exit $$status

# Release build; the decoders' benchmark, then the export against its limit
# on a tmpfs and on the disk, with peak memory, and system calls per message;
# then dorvex-info serve against the same bytes sent from a file.
bench:
	$(DEPS) ci
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DDORVEX_BENCH=ON -DDORVEX_TESTS=OFF $(WERROR)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(BENCH_BUILD)/tools/bench/decoder_bench --benchmark_counters_tabular=true
	$(BENCH_BUILD)/tools/bench/export_bench $(BENCH_BUILD) $(BENCH_WORK) 20000 5
	$(BENCH_BUILD)/tools/bench/serve_bench $(BENCH_BUILD) $(BENCH_WORK) 5
	@if command -v strace >/dev/null; then sh tools/bench/syscalls.sh $(abspath $(BENCH_BUILD)) $(abspath $(BENCH_WORK))/strace; \
	 else echo "strace not installed: no system call count"; fi

# Each libFuzzer target for FUZZ_SECONDS from seeds made by our builders;
# any crash, leak or sanitizer report fails the run.
fuzz:
	$(DEPS) ci
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_FUZZ=ON -DDORVEX_TESTS=OFF $(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	rm -rf $(FUZZ_BUILD)/corpus && mkdir -p $(FUZZ_BUILD)/corpus/conference $(FUZZ_BUILD)/corpus/lines $(FUZZ_BUILD)/corpus/export $(FUZZ_BUILD)/corpus/info $(FUZZ_BUILD)/corpus/nntp
	$(FUZZ_BUILD)/tools/fuzz/make_fuzz_seeds $(FUZZ_BUILD)/corpus
	set -e; for t in conference lines export info nntp; do \
	  echo "--- fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/tools/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=$(abspath $(FUZZ_BUILD))/crash-$$t- $(abspath $(FUZZ_BUILD))/corpus/$$t \
	    2>$(FUZZ_BUILD)/fuzz_$$t.log || { tail -n 60 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; }; \
	  grep -E "DONE|stat::number_of_executed_units|stat::peak_rss" $(FUZZ_BUILD)/fuzz_$$t.log; \
	done

# Exports the "General" conference of a scratch copy of the sample base;
# the bundled files in examples/ are never marked. Needs only a C++
# compiler, CMake and make, and builds only dorvex3.
demo:
	$(DEPS) demo
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORVEX_TESTS=OFF
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target dorvex3
	rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)/out
	cp examples/* $(DEMO_DIR)/
	cd $(DEMO_DIR) && $(abspath $(DEMO_BUILD))/dorvex3 General out; echo "exit status $$?"
	@echo "--- dump files written to $(DEMO_DIR)/out:"
	@ls -l $(DEMO_DIR)/out
	@echo "--- the first of them:"
	@cat "$(DEMO_DIR)/out/$$(ls $(DEMO_DIR)/out | head -n 1)" | tr -d '\r'

# Regenerates the bundled sample message base.
sample: build
	$(BUILD)/make_sample examples

# Installs the programs and the manual pages; DESTDIR stages them.
PREFIX ?= /usr/local
# Its list of files is kept apart, as a package build writes the manifest anew.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)
	cp $(BUILD)/install_manifest.txt $(BUILD)/installed_files.txt

# Removes what make install put down, by its list of files.
uninstall:
	DESTDIR=$(DESTDIR) cmake -DMANIFEST=$(BUILD)/installed_files.txt -P cmake/uninstall.cmake

# A .deb and a .tar.gz of the Linux build, and a .zip of the Windows
# programs with the manual page as text.
package: build windows
	cd $(BUILD) && cpack
	cd $(WIN_BUILD) && cpack
	@ls $(BUILD)/*.deb $(BUILD)/*.tar.gz $(WIN_BUILD)/*.zip

# Two builds of the Linux packages, in two folders, without git or
# SOURCE_DATE_EPOCH: the same bytes.
reproducible-check:
	$(DEPS) test
	tests/reproducible_test.sh $(CURDIR) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEMO_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(WIN_BUILD) build-gcc-release build-clang-release
