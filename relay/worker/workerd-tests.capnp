# The tests' variant of workerd.capnp: the same module and secrets, with loopback and private
# targets allowed (ALLOW_PRIVATE_TARGETS, and workerd's network open to them), and the CA in
# extra-ca.pem beside this file trusted besides the CAs browsers trust (the conformance suite
# writes its test CA there). workerd takes one configuration per file, hence a file of its own.
#
#   SORVEL_RELAY_USER=... SORVEL_RELAY_PASSWORD=... SORVEL_RELAY_RANDKEY=... \
#     workerd serve --socket-addr http=127.0.0.1:PORT workerd-tests.capnp

using Workerd = import "/workerd/workerd.capnp";

const loopbackTargets :Workerd.Config = (
  services = [
    (name = "relay", worker = .testWorker),
    (name = "internet", network = (allow = ["public", "private", "local"],
                                   tlsOptions = (trustBrowserCas = true,
                                                 trustedCertificates = [embed "extra-ca.pem"]))),
  ],
  sockets = [(name = "http", address = "127.0.0.1:8787", http = (), service = "relay")],
);

const testWorker :Workerd.Worker = (
  modules = [(name = "rel.mjs", esModule = embed "rel.mjs")],
  compatibilityDate = "2025-11-01",
  bindings = [
    (name = "USER", fromEnvironment = "SORVEL_RELAY_USER"),
    (name = "PASSWORD", fromEnvironment = "SORVEL_RELAY_PASSWORD"),
    (name = "RANDKEY", fromEnvironment = "SORVEL_RELAY_RANDKEY"),
    (name = "ALLOW_PRIVATE_TARGETS", text = "1"),
  ],
);
