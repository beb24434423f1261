# Two entry points for a fresh clone: `make run` and `make test`.
JOBS ?= $(shell nproc)
TEST_CONFIGURE = cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQVAE_SANITIZE=ON -DQVAE_WERROR=ON -DQVAE_CONFIG_FILE=qvae.conf -DQVAE_TICK_SECONDS=1

.PHONY: all run test test-build check release bench tsan clean compare eval format

all: release

release:
	bash scripts/install-deps.sh build
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQVAE_TESTS=OFF -DQVAE_CONFIG_FILE=qvae.conf
	cmake --build build/release -j $(JOBS)

run: release
	bash scripts/run-demo.sh build/release

test-build:
	bash scripts/install-deps.sh test
	$(TEST_CONFIGURE)
	cmake --build build/test -j $(JOBS)

test: test-build
	ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 600

# The unit tests alone, in the tree `make test` builds: no daemon, no
# delivery program, no corpus. Only their programs are built.
check:
	bash scripts/install-deps.sh build
	$(TEST_CONFIGURE)
	cmake --build build/test -j $(JOBS) --target unit_tests
	ctest --test-dir build/test -L unit --output-on-failure -j $(JOBS) --timeout 600

bench:
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQVAE_TESTS=OFF -DQVAE_BENCH=ON -DQVAE_CONFIG_FILE=qvae.conf
	cmake --build build/bench -j $(JOBS)
	bash scripts/run-bench.sh build/bench

# Speed, CPU and memory side by side with bogofilter on ../shared/corpus;
# `make eval` measures accuracy on both samples (../shared/corpus and the
# harder ../shared/corpus-b): the held-out halves, then both k-fold beside
# bogofilter over qvae-tune's folds. Both print markdown tables (see
# docs/benchmarks.md); bench/qvaebench is the program.
compare: release
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQVAE_TESTS=OFF -DQVAE_BENCH=ON -DQVAE_CONFIG_FILE=qvae.conf
	cmake --build build/bench -j $(JOBS) --target bench_floor
	python3 -m bench.qvaebench compare --build build/release --floor build/bench/bench_floor

eval: release
	python3 -m bench.qvaebench eval --build build/release --corpus ../shared/corpus --corpus ../shared/corpus-b
	python3 -m bench.qvaebench kfold --build build/release ../shared/corpus ../shared/corpus-b

tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVAE_TSAN=ON -DQVAE_CONFIG_FILE=qvae.conf -DQVAE_TICK_SECONDS=1
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan --output-on-failure -R 'Stress|Concurrent' --timeout 900

# Lays out every C++ source by .clang-format.
format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
