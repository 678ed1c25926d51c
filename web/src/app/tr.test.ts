// Every text given inline to `tr` comes in each language the page offers: the helper takes four forms,
// and every call in the page's sources passes four, none of them an empty text.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { LANGS, setLang, tr, type Lang } from "./i18n";

const srcDir = fileURLToPath(new URL("..", import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.tsx?$/.test(n) && !/\.(test|bench)\.tsx?$/.test(n) ? [p] : [];
  });
}

/** The calls of the `tr` imported from the i18n module, with the text of each argument. */
function trCalls(file: string): { at: string; args: ts.Expression[] }[] {
  const text = readFileSync(file, "utf8");
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const imported = sf.statements.some(
    (s) =>
      ts.isImportDeclaration(s) &&
      /\/i18n$/.test((s.moduleSpecifier as ts.StringLiteral).text) &&
      !!s.importClause?.namedBindings &&
      ts.isNamedImports(s.importClause.namedBindings) &&
      s.importClause.namedBindings.elements.some((e) => e.name.text === "tr"),
  );
  if (!imported) return [];
  const out: { at: string; args: ts.Expression[] }[] = [];
  const visit = (n: ts.Node) => {
    if (ts.isCallExpression(n) && ts.isIdentifier(n.expression) && n.expression.text === "tr") {
      const { line } = sf.getLineAndCharacterOfPosition(n.getStart());
      out.push({ at: `${relative(srcDir, file)}:${line + 1}`, args: [...n.arguments] });
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
  return out;
}

describe("inline texts", () => {
  const calls = sources(srcDir).flatMap(trCalls);

  it("are found in the views", () => {
    expect(calls.length).toBeGreaterThan(300);
  });

  it("every call gives a text for each language offered, none empty", () => {
    const offered = LANGS.filter(([k]) => k !== "both").length;
    const bad: string[] = [];
    for (const c of calls) {
      // A spread of a table row counts as the row's width, which the type checker holds to four.
      if (c.args.length === 1 && ts.isSpreadElement(c.args[0])) continue;
      if (c.args.length !== offered) bad.push(`${c.at}: ${c.args.length} texts`);
      for (const a of c.args) if (ts.isStringLiteral(a) && !a.text.trim()) bad.push(`${c.at}: an empty text`);
    }
    expect(bad).toEqual([]);
  });

  it("shows each language its own form, and English with Spanish for both", () => {
    const forms: [Lang, string][] = [
      ["en", "Save"],
      ["es", "Guardar"],
      ["de", "Speichern"],
      ["pt", "Salvar"],
      ["both", "Save / Guardar"],
    ];
    for (const [l, want] of forms) {
      setLang(l);
      expect(tr("Save", "Guardar", "Speichern", "Salvar")).toBe(want);
    }
    setLang("en");
  });
});
