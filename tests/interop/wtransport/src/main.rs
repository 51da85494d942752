//! An end on wtransport for the interoperability tests: it connects to an edge with its client
//! certificate, speaks the control protocol, opens (--open) or accepts (--accept) one channel,
//! sends a generated payload while it receives the peer's, checks what arrived by SHA-256, closes
//! the channel and the connection, and prints one JSON line with what it sent and received.
//! Exit status 0 when all of that worked, 1 on any failure (the reason on standard error), 2 on
//! bad usage.

use std::net::SocketAddr;
use std::pin::Pin;
use std::sync::Arc;
use std::time::Duration;

use ring::digest;
use ring::rand::SecureRandom;
use rustls::pki_types::pem::PemObject;
use rustls::pki_types::{CertificateDer, PrivateKeyDer};
use tokio::sync::mpsc;
use wtransport::config::{DnsLookupFuture, DnsResolver};
use wtransport::{ClientConfig, Connection, Endpoint, RecvStream, SendStream, VarInt};

const STACK: &str = "wtransport 0.7.2";
/// H3_NO_ERROR: how an HTTP/3 connection that is done is closed.
const H3_NO_ERROR: u32 = 0x100;

#[derive(Default)]
struct Options {
    edge: String,
    cert: String,
    key: String,
    ca: String,
    server_name: String,
    open: Option<String>,
    accept: bool,
    instance: Option<String>,
    send_bytes: u64,
    send_seed: String,
    expect_bytes: u64,
    expect_sha256: String,
    timeout: Duration,
}

#[derive(Default)]
struct Report {
    role: &'static str,
    sent_bytes: u64,
    sent_sha256: String,
    received_bytes: u64,
    received_sha256: String,
}

impl Report {
    fn json(&self) -> String {
        format!(
            "{{\"stack\":\"{STACK}\",\"role\":\"{}\",\"sent_bytes\":{},\"sent_sha256\":\"{}\",\
             \"received_bytes\":{},\"received_sha256\":\"{}\"}}",
            self.role, self.sent_bytes, self.sent_sha256, self.received_bytes, self.received_sha256
        )
    }
}

type Failure = String;

fn note(text: &str) {
    eprintln!("wtransport end: {text}");
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{b:02x}")).collect()
}

/// The test payload every end sends: block i is SHA-256(seed || i as 8 bytes big-endian), the
/// blocks concatenated and cut at the length.
struct Payload {
    seed: Vec<u8>,
    counter: u64,
    block: Vec<u8>,
}

impl Payload {
    fn new(seed: &str) -> Self {
        Payload { seed: seed.as_bytes().to_vec(), counter: 0, block: Vec::new() }
    }

    fn fill(&mut self, mut out: &mut [u8]) {
        while !out.is_empty() {
            if self.block.is_empty() {
                let mut ctx = digest::Context::new(&digest::SHA256);
                ctx.update(&self.seed);
                ctx.update(&self.counter.to_be_bytes());
                self.block = ctx.finish().as_ref().to_vec();
                self.counter += 1;
            }
            let n = out.len().min(self.block.len());
            out[..n].copy_from_slice(&self.block[..n]);
            self.block.drain(..n);
            out = &mut out[n..];
        }
    }
}

// ----- the control protocol ------------------------------------------------------------------

fn open_request(channel: &str, instance: &str) -> String {
    format!(
        "POST /channel/{channel} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n\
         Channel-Instance-Id: {instance}\r\n\r\n"
    )
}

fn open_response(instance: &str, stream_id: u64) -> String {
    format!(
        "MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {instance}\r\n\
         Send-Stream-Id: {stream_id}\r\nRecv-Stream-Id: {stream_id}\r\n\r\n"
    )
}

fn close_request(channel: &str, instance: &str) -> String {
    format!("DELETE /channel/{channel}/{instance} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n\r\n")
}

fn close_response(instance: &str) -> String {
    format!("MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {instance}\r\n\r\n")
}

fn header<'a>(message: &'a str, name: &str) -> Option<&'a str> {
    message.split('\n').find_map(|line| {
        let line = line.strip_suffix('\r').unwrap_or(line);
        line.strip_prefix(name)?.strip_prefix(": ").map(str::trim)
    })
}

fn status(message: &str) -> u32 {
    let first = message.split("\r\n").next().unwrap_or("");
    let mut words = first.split_whitespace();
    match (words.next(), words.next()) {
        (Some("MossyConduit/1.1"), Some(code)) => code.parse().unwrap_or(0),
        _ => 0,
    }
}

/// The control stream the edge opened: our messages out, whole messages in.
struct Control {
    send: SendStream,
    messages: mpsc::UnboundedReceiver<Result<String, Failure>>,
}

impl Control {
    fn new(send: SendStream, mut recv: RecvStream) -> Self {
        let (tx, rx) = mpsc::unbounded_channel();
        tokio::spawn(async move {
            let mut pending: Vec<u8> = Vec::new();
            let mut buf = vec![0u8; 16 * 1024];
            loop {
                match recv.read(&mut buf).await {
                    Ok(Some(n)) => {
                        pending.extend_from_slice(&buf[..n]);
                        while let Some(i) = pending.windows(4).position(|w| w == b"\r\n\r\n") {
                            let message: Vec<u8> = pending.drain(..i + 4).collect();
                            let _ = tx.send(Ok(String::from_utf8_lossy(&message).into_owned()));
                        }
                    }
                    Ok(None) => return,
                    Err(e) => {
                        let _ = tx.send(Err(format!("control stream: {e}")));
                        return;
                    }
                }
            }
        });
        Control { send, messages: rx }
    }

    async fn send(&mut self, message: &str) -> Result<(), Failure> {
        self.send.write_all(message.as_bytes()).await.map_err(|e| format!("control stream: {e}"))
    }

    async fn next(&mut self, what: &str, want: impl Fn(&str) -> bool) -> Result<String, Failure> {
        loop {
            match self.messages.recv().await {
                Some(Ok(m)) if want(&m) => return Ok(m),
                Some(Ok(_)) => continue,
                Some(Err(e)) => return Err(format!("{e} while waiting for {what}")),
                None => return Err(format!("control stream ended while waiting for {what}")),
            }
        }
    }

    /// Finishes our direction (waiting for the edge to acknowledge it), then waits for the edge to
    /// finish its own, which it does once it has handled all we sent.
    async fn finish(mut self) -> Result<(), Failure> {
        self.send.finish().await.map_err(|e| format!("finishing the control stream: {e}"))?;
        while let Some(m) = self.messages.recv().await {
            m?;
        }
        Ok(())
    }
}

// ----- data --------------------------------------------------------------------------------------

async fn send_payload(send: &mut SendStream, opt: &Options, report: &mut Report) -> Result<(), Failure> {
    let mut gen = Payload::new(&opt.send_seed);
    let mut hash = digest::Context::new(&digest::SHA256);
    let mut buf = vec![0u8; 64 * 1024];
    let mut left = opt.send_bytes;
    while left > 0 {
        let n = buf.len().min(left as usize);
        gen.fill(&mut buf[..n]);
        hash.update(&buf[..n]);
        send.write_all(&buf[..n]).await.map_err(|e| format!("send failed: {e}"))?;
        left -= n as u64;
        report.sent_bytes += n as u64;
    }
    send.finish().await.map_err(|e| format!("finishing the channel stream failed: {e}"))?;
    report.sent_sha256 = hex(hash.finish().as_ref());
    Ok(())
}

async fn receive_payload(recv: &mut RecvStream) -> Result<(u64, String), Failure> {
    let mut hash = digest::Context::new(&digest::SHA256);
    let mut buf = vec![0u8; 64 * 1024];
    let mut total = 0u64;
    loop {
        match recv.read(&mut buf).await {
            Ok(Some(n)) => {
                hash.update(&buf[..n]);
                total += n as u64;
            }
            Ok(None) => return Ok((total, hex(hash.finish().as_ref()))),
            Err(e) => return Err(format!("receive failed after {total} bytes: {e}")),
        }
    }
}

async fn exchange(
    mut send: SendStream,
    mut recv: RecvStream,
    opt: &Options,
    report: &mut Report,
) -> Result<(), Failure> {
    let mut sent = Report::default();
    let (sending, receiving) = tokio::join!(send_payload(&mut send, opt, &mut sent), receive_payload(&mut recv));
    report.sent_bytes = sent.sent_bytes;
    report.sent_sha256 = sent.sent_sha256;
    let received = receiving?;
    report.received_bytes = received.0;
    report.received_sha256 = received.1;
    sending?;
    if report.received_bytes != opt.expect_bytes || report.received_sha256 != opt.expect_sha256 {
        return Err(format!(
            "received {} bytes with SHA-256 {}, expected {} bytes with SHA-256 {}",
            report.received_bytes, report.received_sha256, opt.expect_bytes, opt.expect_sha256
        ));
    }
    Ok(())
}

// ----- the two roles -------------------------------------------------------------------------------

type EdgeStreams = mpsc::UnboundedReceiver<(u64, SendStream, RecvStream)>;

fn accept_streams(connection: Arc<Connection>) -> EdgeStreams {
    let (tx, rx) = mpsc::unbounded_channel();
    tokio::spawn(async move {
        while let Ok((send, recv)) = connection.accept_bi().await {
            if tx.send((send.id().into_u64(), send, recv)).is_err() {
                return;
            }
        }
    });
    rx
}

fn new_instance_id() -> String {
    let mut b = [0u8; 16];
    ring::rand::SystemRandom::new().fill(&mut b).expect("random bytes");
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    let h = hex(&b);
    format!("{}-{}-{}-{}-{}", &h[0..8], &h[8..12], &h[12..16], &h[16..20], &h[20..32])
}

async fn run_opener(
    opt: &Options,
    channel: &str,
    control: &mut Control,
    streams: &mut EdgeStreams,
    report: &mut Report,
) -> Result<(), Failure> {
    let instance = opt.instance.clone().unwrap_or_else(new_instance_id);
    control.send(&open_request(channel, &instance)).await?;
    let m = control
        .next("the open response", |m| {
            header(m, "Request") == Some("OpenChannel") && header(m, "Channel-Instance-Id") == Some(&instance)
        })
        .await?;
    if status(&m) != 200 {
        return Err(format!("channel refused (status {})", status(&m)));
    }
    let id: u64 = header(&m, "Send-Stream-Id")
        .and_then(|v| v.parse().ok())
        .ok_or_else(|| format!("open response with a bad Send-Stream-Id: {m:?}"))?;
    let (send, recv) = loop {
        match streams.recv().await {
            Some((sid, send, recv)) if sid == id => break (send, recv),
            Some(_) => continue,
            None => return Err(format!("connection ended before the edge's stream {id}")),
        }
    };
    note(&format!("channel open on stream {id}"));
    exchange(send, recv, opt, report).await?;
    control.send(&close_request(channel, &instance)).await?;
    let m = control
        .next("the close response", |m| header(m, "Request") == Some("CloseChannel") || status(m) == 404)
        .await?;
    if status(&m) != 200 {
        return Err(format!("close refused (status {})", status(&m)));
    }
    if header(&m, "Channel-Instance-Id") != Some(&instance) {
        return Err(format!("close response for another instance: {m:?}"));
    }
    note("channel closed");
    Ok(())
}

async fn run_acceptor(
    opt: &Options,
    connection: &Connection,
    control: &mut Control,
    report: &mut Report,
) -> Result<(), Failure> {
    let m = control.next("an open request", |m| m.starts_with("POST /channel/")).await?;
    let instance = header(&m, "Channel-Instance-Id")
        .ok_or("open request without Channel-Instance-Id")?
        .to_string();
    let (send, recv) = connection
        .open_bi()
        .await
        .map_err(|e| format!("cannot open the channel stream: {e}"))?
        .await
        .map_err(|e| format!("cannot open the channel stream: {e}"))?;
    // Both halves carry the QUIC stream's id; the edge inserts them into its key verbatim.
    let id = send.id().into_u64();
    if recv.id().into_u64() != id {
        return Err(format!("send half {id} and receive half {} differ", recv.id().into_u64()));
    }
    control.send(&open_response(&instance, id)).await?;
    note(&format!("channel open on stream {id}"));
    // The data runs while we wait for the close request; the answer waits for the data, or the
    // close would overtake what is still on its way.
    let mut data = Report::default();
    let exchange = exchange(send, recv, opt, &mut data);
    let closing = control.next("the close request", |m| m.starts_with("DELETE /channel/"));
    let (exchanged, close_request) = tokio::join!(exchange, closing);
    report.sent_bytes = data.sent_bytes;
    report.sent_sha256 = data.sent_sha256;
    report.received_bytes = data.received_bytes;
    report.received_sha256 = data.received_sha256;
    exchanged?;
    close_request?;
    control.send(&close_response(&instance)).await?;
    note("channel closed");
    Ok(())
}

// ----- connecting ------------------------------------------------------------------------------------

/// Resolves every name to the edge's address, so that the name checked in the edge's certificate
/// (the URL's host) can differ from the address dialled.
#[derive(Debug)]
struct EdgeAddress(SocketAddr);

impl DnsResolver for EdgeAddress {
    fn resolve(&self, _host: &str) -> Pin<Box<dyn DnsLookupFuture>> {
        let addr = self.0;
        Box::pin(async move { Ok(Some(addr)) })
    }
}

fn tls_config(opt: &Options) -> Result<rustls::ClientConfig, Failure> {
    let chain: Vec<CertificateDer<'static>> = CertificateDer::pem_file_iter(&opt.cert)
        .and_then(|it| it.collect())
        .map_err(|e| format!("client certificate {}: {e}", opt.cert))?;
    let key = PrivateKeyDer::from_pem_file(&opt.key).map_err(|e| format!("client key {}: {e}", opt.key))?;
    let mut roots = rustls::RootCertStore::empty();
    for ca in CertificateDer::pem_file_iter(&opt.ca).map_err(|e| format!("CA file {}: {e}", opt.ca))? {
        roots.add(ca.map_err(|e| format!("CA file {}: {e}", opt.ca))?).map_err(|e| format!("CA certificate: {e}"))?;
    }
    // The ring backend builds quickly and without cmake; post-quantum key exchange, which is
    // all its deprecation is about, is of no matter to a test end.
    #[allow(deprecated)]
    let provider = Arc::new(rustls::crypto::ring::default_provider());
    // wtransport's own builders present no client certificate: the whole rustls configuration
    // is ours, TLS 1.3 only, and ALPN "h3" has to be set by hand.
    let mut config = rustls::ClientConfig::builder_with_provider(provider)
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(|e| format!("TLS configuration: {e}"))?
        .with_root_certificates(roots)
        .with_client_auth_cert(chain, key)
        .map_err(|e| format!("client certificate: {e}"))?;
    config.alpn_protocols = vec![wtransport::tls::WEBTRANSPORT_ALPN.to_vec()];
    Ok(config)
}

async fn run(opt: &Options, report: &mut Report) -> Result<(), Failure> {
    let addr: SocketAddr = opt.edge.parse().map_err(|e| format!("--edge {}: {e}", opt.edge))?;
    let config = ClientConfig::builder()
        .with_bind_default()
        .with_custom_tls(tls_config(opt)?)
        .dns_resolver(EdgeAddress(addr))
        .build();
    let endpoint = Endpoint::client(config).map_err(|e| format!("cannot bind: {e}"))?;
    let url = format!("https://{}:{}/", opt.server_name, addr.port());
    let connection = Arc::new(endpoint.connect(url).await.map_err(|e| format!("connect failed: {e}"))?);
    let mut streams = accept_streams(connection.clone());
    let (control_id, send, recv) = streams.recv().await.ok_or("no control stream from the edge")?;
    note(&format!("connected, control stream {control_id}"));
    let mut control = Control::new(send, recv);
    let outcome = match &opt.open {
        Some(channel) => run_opener(opt, channel, &mut control, &mut streams, report).await,
        None => run_acceptor(opt, &connection, &mut control, report).await,
    };
    if outcome.is_ok() {
        if let Err(e) = tokio::time::timeout(Duration::from_secs(5), control.finish()).await.unwrap_or_else(|_| {
            Err("the edge did not finish the control stream".to_string())
        }) {
            note(&e);
        }
    }
    connection.close(VarInt::from_u32(H3_NO_ERROR), b"");
    // Let the close reach the edge before the process ends.
    let _ = tokio::time::timeout(Duration::from_secs(2), endpoint.wait_idle()).await;
    outcome
}

fn parse_args() -> Result<Options, String> {
    let mut opt = Options { server_name: "localhost".into(), timeout: Duration::from_secs(60), ..Default::default() };
    let mut args = std::env::args().skip(1);
    while let Some(flag) = args.next() {
        if flag == "--accept" {
            opt.accept = true;
            continue;
        }
        if flag == "--version" {
            println!("{STACK}");
            std::process::exit(0);
        }
        let value = args.next().ok_or_else(|| format!("{flag} needs a value"))?;
        let number = |v: &str| v.parse::<u64>().map_err(|_| format!("{flag}: not a number: {v}"));
        match flag.as_str() {
            "--edge" => opt.edge = value,
            "--cert" => opt.cert = value,
            "--key" => opt.key = value,
            "--ca" => opt.ca = value,
            "--server-name" => opt.server_name = value,
            "--open" => opt.open = Some(value),
            "--instance-id" => opt.instance = Some(value),
            "--send-bytes" => opt.send_bytes = number(&value)?,
            "--send-seed" => opt.send_seed = value,
            "--expect-bytes" => opt.expect_bytes = number(&value)?,
            "--expect-sha256" => opt.expect_sha256 = value,
            "--timeout" => opt.timeout = Duration::from_secs(number(&value)?),
            _ => return Err(format!("unknown option {flag}")),
        }
    }
    if opt.edge.is_empty() || opt.cert.is_empty() || opt.key.is_empty() || opt.ca.is_empty() {
        return Err("--edge, --cert, --key and --ca are required".into());
    }
    if opt.open.is_some() == opt.accept {
        return Err("exactly one of --open CHANNEL and --accept".into());
    }
    Ok(opt)
}

#[tokio::main(flavor = "current_thread")]
async fn main() {
    let opt = match parse_args() {
        Ok(opt) => opt,
        Err(e) => {
            eprintln!("usage: {e}");
            std::process::exit(2);
        }
    };
    let mut report = Report { role: if opt.accept { "acceptor" } else { "opener" }, ..Default::default() };
    let outcome = match tokio::time::timeout(opt.timeout, run(&opt, &mut report)).await {
        Ok(outcome) => outcome,
        Err(_) => Err("timed out".to_string()),
    };
    println!("{}", report.json());
    if let Err(e) = outcome {
        note(&e);
        std::process::exit(1);
    }
}
