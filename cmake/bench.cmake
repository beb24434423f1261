qvae_bench(lib    bench/lib_bench.cpp    DEPS qvae_buffer qvae_modelcrc32)
