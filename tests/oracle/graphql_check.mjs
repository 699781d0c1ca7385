// Checks the W&B GraphQL documents with the reference GraphQL parser: each
// must parse, validate against a small schema of the fields the client
// reads, and equal the expected document token for token.
//
//   node graphql_check.mjs DOCS.json
// DOCS.json maps operation names to document texts. Prints one line per
// problem and exits 1 when there is any.
import { readFileSync } from "node:fs";
import { buildSchema, parse, print, validate } from "graphql";

const schema = buildSchema(`
  scalar Int64
  type Query { project(name: String!, entityName: String!): Project }
  type Project { runs(first: Int, after: String): RunConnection, run(name: String!): Run }
  type RunConnection { edges: [RunEdge!]!, pageInfo: PageInfo! }
  type RunEdge { cursor: String!, node: Run }
  type PageInfo { hasNextPage: Boolean! }
  type Run {
    id: ID!, name: String!, displayName: String, state: String, createdAt: String, heartbeatAt: String,
    group: String, jobType: String, notes: String, tags: [String], config: String, summaryMetrics: String,
    historyLineCount: Int, historyTail: String, fileCount: Int,
    files(first: Int, after: String, names: [String!]): FileConnection,
    parquetHistory(liveKeys: [String!]!): ParquetHistory,
    history(minStep: Int64, maxStep: Int64, samples: Int): [String]
  }
  type FileConnection { edges: [FileEdge!]!, pageInfo: PageInfo }
  type FileEdge { cursor: String, node: File }
  type File { name: String!, url(upload: Boolean): String, directUrl: String, sizeBytes: Int }
  type ParquetHistory { parquetUrls: [String] }
`);

const expected = {
  Runs: `query Runs($entity: String!, $project: String!, $cursor: String) { project(name: $project, entityName: $entity) { runs(first: 100, after: $cursor) { edges { cursor node { id name displayName state createdAt heartbeatAt group jobType notes tags config summaryMetrics historyLineCount historyTail fileCount files(first: 10) { edges { node { name } } pageInfo { hasNextPage } } } } pageInfo { hasNextPage } } } }`,
  RunFiles: `query RunFiles($entity: String!, $project: String!, $runName: String!, $cursor: String) { project(name: $project, entityName: $entity) { run(name: $runName) { fileCount files(first: 500, after: $cursor) { edges { cursor node { name url(upload: false) directUrl sizeBytes } } pageInfo { hasNextPage } } } } }`,
  RunFileByName: `query RunFileByName($entity: String!, $project: String!, $runName: String!, $names: [String!]) { project(name: $project, entityName: $entity) { run(name: $runName) { files(names: $names, first: 10) { edges { node { name url(upload: false) directUrl sizeBytes } } } } } }`,
  ParquetHistory: `query ParquetHistory($entity: String!, $project: String!, $runName: String!) { project(name: $project, entityName: $entity) { run(name: $runName) { parquetHistory(liveKeys: []) { parquetUrls } } } }`,
  HistoryPage: `query HistoryPage($entity: String!, $project: String!, $run: String!, $minStep: Int64!, $maxStep: Int64!, $pageSize: Int!) { project(name: $project, entityName: $entity) { run(name: $run) { history(minStep: $minStep, maxStep: $maxStep, samples: $pageSize) } } }`,
};

const docs = JSON.parse(readFileSync(process.argv[2], "utf8"));
const problems = [];
for (const [name, want] of Object.entries(expected)) {
  const text = docs[name];
  if (typeof text !== "string") {
    problems.push(`${name}: missing`);
    continue;
  }
  let ast;
  try {
    ast = parse(text);
  } catch (e) {
    problems.push(`${name}: does not parse: ${e.message}`);
    continue;
  }
  for (const err of validate(schema, ast)) problems.push(`${name}: invalid: ${err.message}`);
  const op = ast.definitions[0];
  if (ast.definitions.length !== 1 || op.operation !== "query" || op.name?.value !== name)
    problems.push(`${name}: not one query named ${name}`);
  if (print(ast) !== print(parse(want))) problems.push(`${name}: differs from the expected document`);
}
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
