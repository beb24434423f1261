# What qvae-client is made of beside tools/: the transfer form of a mail,
# the verdict's marks put into the client's own copy, a user's forward
# handed in as the return of the mail it forwards, which daemon of a
# site's list takes a mailbox, the connection to a daemon (qvae-bench's
# too), the settings file, and the spool of corrections.  Static libraries,
# as every module, so that the client stays one statically linked program.
qvae_module(routing       client/routing.cc    DEPS qvae_rendezvous qvae_urlencode)
qvae_module(wire          client/wire.cc)
qvae_module(marks         client/marks.cc      DEPS qvae_wire)
qvae_module(forward       client/forward.cc    DEPS qvae_marks)
qvae_module(readall       client/readall.cc)
qvae_module(lineconn      client/lineconn.cc)
qvae_module(settings      client/settings.cc   DEPS qvae_lineconn qvae_marks qvae_readall qvae_rendezvous)
qvae_module(spool         client/spool.cc      DEPS qvae_readall)
