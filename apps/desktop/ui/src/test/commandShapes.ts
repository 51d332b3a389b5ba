// The back end's command table as the page must call it (written by the back end's own
// test into lib/backendCommands.json), and the check of one call against it. The fake
// bridge checks every call a test makes, so a misspelt command, a key the back end does
// not read or a value of the wrong kind fails the test that made it.
import table from '../lib/backendCommands.json';

type Shape = string | { list: Shape } | { record: Record<string, 'required' | 'optional'> };

interface ArgSpec {
  key: string;
  required: boolean;
  shape: Shape;
}

const commands = table as unknown as Record<string, { kind: string; args: ArgSpec[] }>;

export function isCommand(name: string): boolean {
  return Object.hasOwn(commands, name);
}

function valueProblems(where: string, value: unknown, shape: Shape): string[] {
  if (typeof shape === 'string') {
    const ok =
      shape === 'value' ||
      (shape === 'text' && typeof value === 'string') ||
      (shape === 'number' && typeof value === 'number' && Number.isFinite(value)) ||
      (shape === 'boolean' && typeof value === 'boolean');
    return ok ? [] : [`${where}: ${JSON.stringify(value)} is not ${shape}`];
  }
  if ('list' in shape) {
    if (!Array.isArray(value)) return [`${where}: not a list`];
    return value.flatMap((item, i) => valueProblems(`${where}[${i}]`, item, shape.list));
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return [`${where}: not a record`];
  const fields = shape.record;
  const given = value as Record<string, unknown>;
  const problems: string[] = [];
  for (const key of Object.keys(given)) {
    if (given[key] !== undefined && !Object.hasOwn(fields, key)) problems.push(`${where}.${key}: not a field the back end reads`);
  }
  for (const [key, sort] of Object.entries(fields)) {
    if (sort === 'required' && given[key] === undefined) problems.push(`${where}.${key}: required field missing`);
  }
  return problems;
}

/** What is wrong with one call, as the back end's table declares the command; empty when nothing. */
export function callProblems(command: string, args: Record<string, unknown>): string[] {
  const entry = commands[command];
  if (!entry || !isCommand(command)) return [`${command}: no such command`];
  const problems: string[] = [];
  const declared = new Map(entry.args.map((a) => [a.key, a]));
  for (const key of Object.keys(args)) {
    if (args[key] !== undefined && !declared.has(key)) problems.push(`${command}: argument ${key} is not read by the back end`);
  }
  for (const arg of entry.args) {
    const value = args[arg.key];
    if (value === undefined || value === null) {
      if (arg.required && !(value === null && arg.shape === 'value')) problems.push(`${command}: argument ${arg.key} missing`);
      continue;
    }
    problems.push(...valueProblems(`${command}.${arg.key}`, value, arg.shape));
  }
  return problems;
}

const seen: string[] = [];

/** Checks a call the page makes and keeps what is wrong for the end of the test. */
export function checkCall(command: string, args: Record<string, unknown>): void {
  seen.push(...callProblems(command, args));
}

/** The problems of the calls since the last time, emptying the list. */
export function takeProblems(): string[] {
  return seen.splice(0);
}
