# One benchmark program per area; each skips corpus-based cases when ../shared/corpus is absent.
qvae_bench(buffer     bench/buffer_bench.cc     DEPS qvae_buffer)
qvae_bench(modelcrc32 bench/modelcrc32_bench.cc DEPS qvae_modelcrc32)
qvae_bench(tokenizer  bench/tokenizer_bench.cc  DEPS qvae_buffer)
qvae_bench(freqdict   bench/freqdict_bench.cc   DEPS qvae_freqdict qvae_probdict qvae_buffer)
qvae_bench(collection bench/collection_bench.cc DEPS qvae_collection qvae_mime_words)
qvae_bench(engine     bench/engine_bench.cc     DEPS qvae_slot)
qvae_bench(mail_processor bench/mail_processor_bench.cc DEPS qvae_mail_processor)
qvae_bench(mime_words bench/mime_words_bench.cc DEPS qvae_mime_words)
