#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# Makes the NATS credentials that the bridge's tests use, with Python and python3-cryptography
# alone: an operator, an account it signs and a user of that account, as nats-server's
# operator mode checks them (ed25519 keys in the nkeys encoding, claims in signed JWTs).
#
#   operator.conf    nats-server configuration that trusts the operator and knows the account
#   user.creds       a credentials file (user JWT and seed) of a user of that account
#   stranger.creds   a user of another operator's account, which the server refuses
#
# The files are kept beside this script; run it in this folder to make new ones.
import base64
import hashlib
import json
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def crc16(data):
    """The nkeys checksum: CRC-16 with polynomial 0x1021, starting from 0."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def base32(raw):
    return base64.b32encode(raw).decode().rstrip("=")


def nkey(prefix, raw):
    data = bytes(prefix) + raw
    return base32(data + crc16(data).to_bytes(2, "little"))


# The first byte of a public key says its role; a seed's first two bytes carry the role too.
ROLE = {"operator": 14 << 3, "account": 0, "user": 20 << 3}
SEED = 18 << 3


class Key:
    def __init__(self, role):
        self.private = Ed25519PrivateKey.generate()
        raw = self.private.private_bytes(serialization.Encoding.Raw,
                                         serialization.PrivateFormat.Raw,
                                         serialization.NoEncryption())
        public = self.private.public_key().public_bytes(serialization.Encoding.Raw,
                                                        serialization.PublicFormat.Raw)
        prefix = ROLE[role]
        self.seed = nkey([SEED | prefix >> 5, (prefix & 31) << 3], raw)
        self.public = nkey([prefix], public)


def base64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt(issuer, subject, name, nats):
    claims = {"iat": int(time.time()), "iss": issuer.public, "name": name, "sub": subject.public,
              "nats": nats}
    claims["jti"] = base32(hashlib.sha256(json.dumps(claims, sort_keys=True).encode()).digest())
    head = base64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    body = base64url(json.dumps(claims).encode())
    return head + "." + body + "." + base64url(issuer.private.sign((head + "." + body).encode()))


UNLIMITED_ACCOUNT = {"type": "account", "version": 2,
                     "limits": {"subs": -1, "data": -1, "payload": -1, "imports": -1,
                                "exports": -1, "wildcards": True, "conn": -1, "leaf": -1}}
UNLIMITED_USER = {"type": "user", "version": 2, "pub": {}, "sub": {}, "subs": -1, "data": -1,
                  "payload": -1}


def user_of_new_account(name):
    """An operator, an account it signs and a user of the account."""
    operator, account, user = Key("operator"), Key("account"), Key("user")
    operator_jwt = jwt(operator, operator, name + " operator", {"type": "operator", "version": 2})
    account_jwt = jwt(operator, account, name + " account", UNLIMITED_ACCOUNT)
    user_jwt = jwt(account, user, name + " user", UNLIMITED_USER)
    creds = ("-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER JWT------\n\n"
             "-----BEGIN USER NKEY SEED-----\n%s\n------END USER NKEY SEED------\n"
             % (user_jwt, user.seed))
    return operator_jwt, account.public, account_jwt, creds


operator_jwt, account, account_jwt, creds = user_of_new_account("qiro test")
with open("operator.conf", "w") as conf:
    conf.write("operator: %s\nresolver: MEMORY\nresolver_preload: {\n  %s: %s\n}\n"
               % (operator_jwt, account, account_jwt))
with open("user.creds", "w") as user:
    user.write(creds)
with open("stranger.creds", "w") as stranger:
    stranger.write(user_of_new_account("stranger")[3])
