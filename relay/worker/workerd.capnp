# workerd's configuration for the worker relay (rel.mjs), for running it on your own machine:
#
#   SORVEL_RELAY_USER=... SORVEL_RELAY_PASSWORD=... SORVEL_RELAY_RANDKEY=... \
#     workerd serve --socket-addr http=127.0.0.1:8787 workerd.capnp
#
# serves the relay on the address given (127.0.0.1:8787 without --socket-addr), its secrets
# taken from those environment variables (never written into this file). It fetches from
# public addresses only, as on a hosted platform: workerd's network refuses every private,
# loopback and link-local address, also where a name resolves to one. workerd-tests.capnp is
# the tests' variant, with loopback targets allowed.

using Workerd = import "/workerd/workerd.capnp";

const relay :Workerd.Config = (
  services = [
    (name = "relay", worker = .relayWorker),
    # The relay's fetches: public addresses only; https verified against the CAs that
    # browsers trust.
    (name = "internet", network = (allow = ["public"], tlsOptions = (trustBrowserCas = true))),
  ],
  sockets = [(name = "http", address = "127.0.0.1:8787", http = (), service = "relay")],
);

const relayWorker :Workerd.Worker = (
  modules = [(name = "rel.mjs", esModule = embed "rel.mjs")],
  compatibilityDate = "2025-11-01",
  bindings = [
    (name = "USER", fromEnvironment = "SORVEL_RELAY_USER"),
    (name = "PASSWORD", fromEnvironment = "SORVEL_RELAY_PASSWORD"),
    (name = "RANDKEY", fromEnvironment = "SORVEL_RELAY_RANDKEY"),
  ],
);
