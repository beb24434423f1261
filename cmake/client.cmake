# What qvae-client is made of beside tools/: the transfer form of a mail,
# the verdict's marks put into the client's own copy, and which daemon of a
# site's list takes a mailbox.  Static libraries, as every module, so that
# the client stays one statically linked program.
qvae_module(routing       client/routing.cc    DEPS qvae_rendezvous qvae_urlencode)
qvae_module(wire          client/wire.cc)
qvae_module(marks         client/marks.cc      DEPS qvae_wire)
