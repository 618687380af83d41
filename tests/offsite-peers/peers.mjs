// The offsite destination tests' outside peers, one per process: a real S3 server (s3rver) or a
// real Azure Blob server (azurite), on 127.0.0.1 and a port the system picks, each read back by
// an independent client library. s3rver takes any Signature Version 4 signature without checking
// it, so the S3 peer puts a front in its place that recomputes every request's signature with the
// AWS SDK's own signer (@smithy/signature-v4) and the known secret, and checks the payload hash
// against the body, before passing the request on: a mismatch is refused with 403 as S3 does. The first line on standard output is a JSON object with the
// port (and, for azure, the container's shared access signature); each line on standard input
// then asks for one object and gets one line back:
//   get <name as base64url>  ->  "<length> <lower-case hex SHA-256>" | "missing" | "error <text>"
// The process ends when standard input closes.
import { createHash } from 'node:crypto';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const [kind, dir, ...rest] = process.argv.slice(2);

function digestLine(bytes) {
  return `${bytes.length} ${createHash('sha256').update(bytes).digest('hex')}`;
}

async function streamBytes(stream) {
  const chunks = [];
  for await (const c of stream) chunks.push(Buffer.from(c));
  return Buffer.concat(chunks);
}

async function startS3() {
  // s3 <dir> <bucket> <access key id> <secret> <service endpoint for virtual-hosted buckets>
  const [bucket, keyId, secret, endpoint] = rest;
  const S3rver = require('s3rver');
  const { DUMMY_ACCOUNT } = require('s3rver/lib/models/account.js');
  DUMMY_ACCOUNT.createKeyPair(keyId, secret);
  const server = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: dir,
    configureBuckets: [{ name: bucket }],
    allowMismatchedSignatures: false, vhostBuckets: true, serviceEndpoint: endpoint,
  });
  const { port: backPort } = await server.run();
  const { SignatureV4 } = require('@smithy/signature-v4');
  const { Sha256 } = require('@aws-crypto/sha256-js');

  // Why the request's signature is refused, or null when the SDK's signer gives the same value.
  async function refusal(req, body) {
    const auth = req.headers.authorization ?? '';
    const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
    if (!m) return 'no Signature Version 4 authorization';
    if (m[1] !== keyId) return 'unknown access key';
    const hash = req.headers['x-amz-content-sha256'];
    if (hash !== createHash('sha256').update(body).digest('hex')) return 'payload hash differs';
    const date = req.headers['x-amz-date'] ?? '';
    const d = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(date);
    if (!d || date.slice(0, 8) !== m[2]) return 'bad x-amz-date';
    const signedNames = m[4].split(';');
    const headers = {};
    for (const name of signedNames) {
      if (req.headers[name] === undefined) return `signed header ${name} missing`;
      headers[name] = req.headers[name];
    }
    const [path, query = ''] = req.url.split(/\?(.*)/s);
    const signer = new SignatureV4({
      service: 's3', region: m[3], sha256: Sha256, uriEscapePath: false, applyChecksum: false,
      credentials: { accessKeyId: keyId, secretAccessKey: secret },
    });
    const signed = await signer.sign({
      method: req.method, protocol: 'http:', hostname: req.headers.host.split(':')[0], path,
      query: Object.fromEntries(new URLSearchParams(query)), headers,
    }, {
      signingDate: new Date(Date.UTC(+d[1], +d[2] - 1, +d[3], +d[4], +d[5], +d[6])),
      signableHeaders: new Set(signedNames), unsignableHeaders: new Set(),
    });
    return signed.headers.authorization === auth ? null : 'signature differs';
  }

  const front = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const why = await refusal(req, body);
    if (why) {
      res.writeHead(403, { 'content-type': 'application/xml' });
      res.end(`<Error><Code>SignatureDoesNotMatch</Code><Message>${why}</Message></Error>`);
      return;
    }
    const up = http.request({ host: '127.0.0.1', port: backPort, method: req.method,
      path: req.url, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    up.end(body);
  });
  await new Promise((resolve) => front.listen(0, '127.0.0.1', resolve));
  const port = front.address().port;
  const { S3Client, GetObjectCommand } = await import('@aws-sdk/client-s3');
  const client = new S3Client({
    region: 'us-east-1', endpoint: `http://127.0.0.1:${port}`, forcePathStyle: true,
    credentials: { accessKeyId: keyId, secretAccessKey: secret },
  });
  return {
    hello: { port, backend: backPort },
    async get(name) {
      try {
        const out = await client.send(new GetObjectCommand({ Bucket: bucket, Key: name }));
        return digestLine(await streamBytes(out.Body));
      } catch (e) {
        return e.name === 'NoSuchKey' ? 'missing' : `error ${e.name}`;
      }
    },
    async close() { client.destroy(); front.close(); await server.close(); },
  };
}

async function startAzure() {
  // azure <dir> <container>
  const [container] = rest;
  const BlobServer = require('azurite/dist/src/blob/BlobServer.js').default;
  const BlobConfiguration = require('azurite/dist/src/blob/BlobConfiguration.js').default;
  const config = new BlobConfiguration('127.0.0.1', 0, undefined, `${dir}/meta.json`,
    `${dir}/extent.json`, [{ locationId: 'Default', locationPath: `${dir}/data`, maxConcurrency: 1 }],
    false, undefined, false, undefined, false, false, '', '', '', undefined, false, true);
  const server = new BlobServer(config);
  await server.start();
  const port = server.httpServer.address().port;
  const blob = await import('@azure/storage-blob');
  // The emulator's published development account.
  const account = 'devstoreaccount1';
  const key = 'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';
  const credential = new blob.StorageSharedKeyCredential(account, key);
  const service = new blob.BlobServiceClient(`http://127.0.0.1:${port}/${account}`, credential);
  const containerClient = service.getContainerClient(container);
  await containerClient.create();
  const sas = blob.generateBlobSASQueryParameters({
    containerName: container,
    permissions: blob.ContainerSASPermissions.parse('rcw'),
    startsOn: new Date(Date.now() - 3600_000),
    expiresOn: new Date(Date.now() + 24 * 3600_000),
    protocol: blob.SASProtocol.HttpsAndHttp,
  }, credential).toString();
  return {
    hello: { port, account, sas },
    async get(name) {
      try {
        return digestLine(await containerClient.getBlobClient(name).downloadToBuffer());
      } catch (e) {
        return e.statusCode === 404 ? 'missing' : `error ${e.statusCode ?? e.name}`;
      }
    },
    async close() { await server.close(); },
  };
}

const peer = kind === 's3' ? await startS3() : kind === 'azure' ? await startAzure() : null;
if (!peer) {
  console.error(`unknown peer ${kind}`);
  process.exit(2);
}
console.log(JSON.stringify(peer.hello));
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [verb, arg] = line.split(' ');
  if (verb === 'get') {
    console.log(await peer.get(Buffer.from(arg ?? '', 'base64url').toString('utf8')));
  } else {
    console.log(`error unknown request`);
  }
}
await peer.close();
process.exit(0);
