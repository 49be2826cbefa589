// A throwaway S3-compatible store for the S3 tests: s3rver on a free loopback port,
// keeping its objects in the folder given, with the buckets named after it created
// empty. Once it listens it writes its port to the file given, so the test learns
// the port without racing for one. s3rver refuses a key id other than its one
// account's (S3RVER, with the secret S3RVER); it doesn't check signatures.
//
//   node s3rver_fixture.js DATA-DIR PORT-FILE BUCKET...
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');

const [dir, portFile, ...buckets] = process.argv.slice(2);

async function main() {
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    directory: dir,
    silent: true,
    configureBuckets: buckets.map((name) => ({ name, configs: [] })),
  });
  const { port } = await server.run();
  // s3rver announces one byte for a range of an empty object and sends none, so the
  // client waits until the idle connection is closed; close idle ones soon.
  server.httpServer.keepAliveTimeout = 200;
  fs.writeFileSync(portFile + '.tmp', String(port));
  fs.renameSync(portFile + '.tmp', portFile);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
