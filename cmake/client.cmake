# What qvae-client is made of beside tools/: which daemon of a site's list
# takes a mailbox.  Static libraries, as every module, so that the client
# stays one statically linked program.
qvae_module(routing       client/routing.cc    DEPS qvae_rendezvous qvae_urlencode)
