"""Job tokens computed apart from the node: Python's json and base64, and the cryptography
package's Ed25519. Prints C++ constants for job_token_test.cpp."""
import base64
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def seed_of(start):
    return bytes((start + i) & 0xFF for i in range(32))


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def key(seed):
    k = Ed25519PrivateKey.from_private_bytes(seed)
    return k, k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def token(seed, payload_json, pad=False):
    k, _ = key(seed)
    p = b64url(payload_json.encode())
    if pad:
        p += "=" * (-len(p) % 4)
    s = b64url(k.sign(p.encode()))
    return f"mfj.{p}.{s}"


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


NODE = seed_of(1)
OTHER = seed_of(101)
_, NODE_ID = key(NODE)
_, OTHER_ID = key(OTHER)

CASES = [
    # name, signing seed, payload
    ("kMintedRead", NODE, compact({"v": 1, "iss": NODE_ID, "job": "job-1", "scopes": {"contents": "read"},
                                   "exp": 2000000000})),
    ("kMintedAll", NODE, compact({"v": 1, "iss": NODE_ID, "job": "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab",
                                  "scopes": {"contents": "write", "workflows": "read", "models": "write"},
                                  "exp": 1700000300})),
    ("kMintedRepo", NODE, compact({"v": 1, "iss": NODE_ID, "job": "j", "scopes": {"models": "read"},
                                   "exp": 1000, "repo": "tools"})),
    ("kVersion2", NODE, compact({"v": 2, "iss": NODE_ID, "job": "j", "scopes": {}, "exp": 2000000000})),
    ("kForeign", OTHER, compact({"v": 1, "iss": OTHER_ID, "job": "j", "scopes": {"contents": "write"},
                                 "exp": 2000000000})),
    ("kCapitals", NODE, compact({"v": 1, "iss": NODE_ID.upper(), "job": "j", "scopes": {" CONTENTS ": "WRITE"},
                                 "exp": 2000000000, "extra": [1, 2]})),
    ("kUnknownScope", NODE, compact({"v": 1, "iss": NODE_ID, "job": "j", "scopes": {"secrets": "read"},
                                     "exp": 2000000000})),
    ("kUnknownLevel", NODE, compact({"v": 1, "iss": NODE_ID, "job": "j", "scopes": {"models": "admin"},
                                     "exp": 2000000000})),
    ("kBadMinter", NODE, compact({"v": 1, "iss": "xyz", "job": "j", "scopes": {}, "exp": 2000000000})),
    ("kNoExp", NODE, compact({"v": 1, "iss": NODE_ID, "job": "j", "scopes": {}})),
    ("kSignedByOtherKey", OTHER, compact({"v": 1, "iss": NODE_ID, "job": "j", "scopes": {"contents": "read"},
                                          "exp": 2000000000})),
]

print(f'constexpr std::string_view kNodeId = "{NODE_ID}";')
print(f'constexpr std::string_view kOtherId = "{OTHER_ID}";')
for name, seed, payload in CASES:
    print(f'constexpr std::string_view {name} = "{token(seed, payload)}";')
print(f'constexpr std::string_view kPadded = "{token(NODE, CASES[0][2], pad=True)}";')
