// Reads one JSON text a line with JSON.parse and writes it back with JSON.stringify.
import { readFileSync } from 'node:fs';

const lines = readFileSync(0, 'utf8').split('\n');
if (lines[lines.length - 1] === '') lines.pop();
const out = lines.map((line) => JSON.stringify(JSON.parse(line)));
process.stdout.write(out.join('\n') + '\n');
