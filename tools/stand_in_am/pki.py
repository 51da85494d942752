"""A small PKI for the stand-in Authorization Manager and the tests.

Two authorities:
- the client CA issues every client-side identity: the registration identity, edge certificates
  (which the edge also serves to ends) and end certificates. Its PEM is what registration hands the
  edge as `ca_certificates`.
- the server CA issues the Authorization Manager's HTTPS certificate. Tests make it "system
  trusted" by pointing SSL_CERT_FILE at it; leaving it out makes the edge ask the operator.
"""
from __future__ import annotations

import datetime
import ipaddress
import pathlib
import uuid as uuidlib
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def key_pem(key) -> str:
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode()


def cert_pem(cert: x509.Certificate) -> str:
    return cert.public_bytes(serialization.Encoding.PEM).decode()


@dataclass
class Issued:
    cert: x509.Certificate
    key: object

    @property
    def cert_pem(self) -> str:
        return cert_pem(self.cert)

    @property
    def key_pem(self) -> str:
        return key_pem(self.key)

    def write(self, cert_path: pathlib.Path, key_path: pathlib.Path, chain: str = "") -> None:
        cert_path.write_text(self.cert_pem + chain)
        key_path.write_text(self.key_pem)


class Authority:
    """One CA: a key and a self-signed certificate that issues leaf certificates."""

    def __init__(self, common_name: str, key=None, cert: x509.Certificate | None = None):
        if key is None:
            key = ec.generate_private_key(ec.SECP256R1())
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                              x509.NameAttribute(NameOID.ORGANIZATION_NAME, "MossyConduit Test")])
            cert = (
                x509.CertificateBuilder()
                .subject_name(name)
                .issuer_name(name)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(_now() - datetime.timedelta(days=1))
                .not_valid_after(_now() + datetime.timedelta(days=3650))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                             crl_sign=True, content_commitment=False,
                                             key_encipherment=False, data_encipherment=False,
                                             key_agreement=False, encipher_only=False,
                                             decipher_only=False), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                               critical=False)
                .sign(key, hashes.SHA256())
            )
        self.key = key
        self.cert = cert

    @property
    def cert_pem(self) -> str:
        return cert_pem(self.cert)

    def save(self, directory: pathlib.Path, stem: str) -> None:
        (directory / f"{stem}.pem").write_text(self.cert_pem)
        (directory / f"{stem}.key").write_text(key_pem(self.key))
        (directory / f"{stem}.key").chmod(0o600)

    @classmethod
    def load_or_create(cls, directory: pathlib.Path, stem: str, common_name: str) -> "Authority":
        cert_file, key_file = directory / f"{stem}.pem", directory / f"{stem}.key"
        if cert_file.exists() and key_file.exists():
            cert = x509.load_pem_x509_certificate(cert_file.read_bytes())
            key = serialization.load_pem_private_key(key_file.read_bytes(), None)
            return cls(common_name, key, cert)
        ca = cls(common_name)
        ca.save(directory, stem)
        return ca

    def issue(self, common_name: str | None, *, dns: list[str] = (), ips: list[str] = (),
              server: bool = False, client: bool = False, days: float = 365,
              not_before: datetime.datetime | None = None) -> Issued:
        key = ec.generate_private_key(ec.SECP256R1())
        attrs = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "MossyConduit Test")]
        if common_name:
            attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, common_name))
        start = not_before or (_now() - datetime.timedelta(minutes=5))
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name(attrs))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(_now() + datetime.timedelta(days=days))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                self.key.public_key()), critical=False)
        )
        names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i))
                                                  for i in ips]
        if names:
            builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
        usages = []
        if server:
            usages.append(ExtendedKeyUsageOID.SERVER_AUTH)
        if client:
            usages.append(ExtendedKeyUsageOID.CLIENT_AUTH)
        if usages:
            builder = builder.add_extension(x509.ExtendedKeyUsage(usages), critical=False)
        return Issued(builder.sign(self.key, hashes.SHA256()), key)


def self_signed(common_name: str, *, dns=("localhost",), ips=("127.0.0.1",), days=365) -> Issued:
    """A server certificate that chains to nothing: what trust on first use is for."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(_now() - datetime.timedelta(minutes=5))
        .not_valid_after(_now() + datetime.timedelta(days=days))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .sign(key, hashes.SHA256())
    )
    return Issued(cert, key)


def new_uuid() -> str:
    return str(uuidlib.uuid4())


def peer_names(der: bytes | None) -> dict:
    """The common name and DNS SAN entries of a peer certificate, for the request record."""
    if not der:
        return {"cn": None, "dns": []}
    cert = x509.load_der_x509_certificate(der)
    cns = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        dns = san.get_values_for_type(x509.DNSName)
    except x509.ExtensionNotFound:
        dns = []
    return {"cn": cns[0].value if cns else None, "dns": list(dns)}
