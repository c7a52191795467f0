// A small runtime schema: the page's declaration of what the backend sends is written once with
// these builders; the types the page reads through come from it (Infer), and the page's tests
// check the backend's recorded documents against the same values (validate).

export interface Schema<T> {
  readonly describe: string;
  // Appends "path: problem" lines for every way `value` differs from the declaration.
  readonly check: (value: unknown, path: string, out: string[]) => void;
  readonly optional?: boolean;
  // Only carries the type; never set.
  readonly __type?: T;
}

export type Infer<S> = S extends Schema<infer T> ? T : never;

function kindOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function primitive<T>(describe: string, test: (v: unknown) => boolean): Schema<T> {
  return {
    describe,
    check: (v, path, out) => {
      if (!test(v)) out.push(`${path}: ${describe} expected, got ${kindOf(v)} ${JSON.stringify(v)?.slice(0, 60)}`);
    },
  };
}

export const string = primitive<string>("string", (v) => typeof v === "string");
export const number = primitive<number>("number", (v) => typeof v === "number" && Number.isFinite(v));
export const boolean = primitive<boolean>("boolean", (v) => typeof v === "boolean");
export const nul = primitive<null>("null", (v) => v === null);
// A value the page only hands back to the backend or shows as text, whatever its shape.
export const anyValue: Schema<unknown> = { describe: "any", check: () => {} };

export function literal<const T extends readonly (string | number | boolean)[]>(...values: T): Schema<T[number]> {
  return primitive<T[number]>(values.map((v) => JSON.stringify(v)).join(" | "), (v) => values.includes(v as T[number]));
}

export function array<T>(item: Schema<T>): Schema<T[]> {
  return {
    describe: `${item.describe}[]`,
    check: (v, path, out) => {
      if (!Array.isArray(v)) {
        out.push(`${path}: array expected, got ${kindOf(v)}`);
        return;
      }
      v.forEach((element, i) => item.check(element, `${path}[${i}]`, out));
    },
  };
}

export function record<T>(item: Schema<T>): Schema<Record<string, T>> {
  return {
    describe: `{[key]: ${item.describe}}`,
    check: (v, path, out) => {
      if (kindOf(v) !== "object") {
        out.push(`${path}: object expected, got ${kindOf(v)}`);
        return;
      }
      for (const [key, element] of Object.entries(v as object)) item.check(element, `${path}.${key}`, out);
    },
  };
}

export function nullable<T>(inner: Schema<T>): Schema<T | null> {
  return {
    describe: `${inner.describe} | null`,
    check: (v, path, out) => {
      if (v !== null) inner.check(v, path, out);
    },
  };
}

export function union<S extends Schema<unknown>[]>(...options: S): Schema<Infer<S[number]>> {
  return {
    describe: options.map((o) => o.describe).join(" | "),
    check: (v, path, out) => {
      const tries = options.map((o) => {
        const found: string[] = [];
        o.check(v, path, found);
        return found;
      });
      if (tries.every((t) => t.length > 0)) out.push(...tries.reduce((a, b) => (a.length <= b.length ? a : b)));
    },
  };
}

// A member the backend may leave out.
export function optional<T>(inner: Schema<T>): Schema<T> & { optional: true } {
  return { ...inner, optional: true };
}

type Shape = Record<string, Schema<unknown>>;
type OptionalKeys<S extends Shape> = { [K in keyof S]: S[K] extends { optional: true } ? K : never }[keyof S];
type RequiredKeys<S extends Shape> = Exclude<keyof S, OptionalKeys<S>>;
type Flatten<T> = { [K in keyof T]: T[K] };
export type ObjectOf<S extends Shape> = Flatten<{ [K in RequiredKeys<S>]: Infer<S[K]> } & { [K in OptionalKeys<S>]?: Infer<S[K]> }>;

// An object with exactly these members: one the backend adds or renames is reported too, so
// that the declaration follows the backend. An open object lets members it does not name pass
// (documents the page reads only in part, filled by other programs).
export function object<S extends Shape>(shape: S, options: { open?: boolean } = {}): Schema<ObjectOf<S>> & { shape: S } {
  return {
    shape,
    describe: `{${Object.keys(shape).join(", ")}}`,
    check: (v, path, out) => {
      if (kindOf(v) !== "object") {
        out.push(`${path}: object expected, got ${kindOf(v)}`);
        return;
      }
      const members = v as Record<string, unknown>;
      for (const [key, member] of Object.entries(shape)) {
        if (!(key in members)) {
          if (!member.optional) out.push(`${path}.${key}: missing`);
          continue;
        }
        member.check(members[key], `${path}.${key}`, out);
      }
      if (options.open) return;
      for (const key of Object.keys(members)) {
        if (!(key in shape)) out.push(`${path}.${key}: not declared`);
      }
    },
  };
}

export function validate(schema: Schema<unknown>, value: unknown, path = "$"): string[] {
  const out: string[] = [];
  schema.check(value, path, out);
  return out;
}
