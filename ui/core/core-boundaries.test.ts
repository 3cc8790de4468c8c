// ui/core is plain TypeScript that runs in Node: it imports no user-interface toolkit and no view,
// and only its host modules touch the browser's document, window and storage. The check reads
// the sources with the TypeScript checker, so it follows what a name really refers to (a local
// `location` variable is fine; `globalThis.localStorage` is not).
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { afterAll, describe, expect, it } from "vitest";

const CORE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(CORE, "../..");

/** The modules that stand between the core and its host, and what each may touch there. */
const HOST_MODULES = new Map([
  ["host-page.ts", "the document, its address, animation frames, new browser tabs and the platform text"],
  ["shell-store.ts", "localStorage, where the settings are kept outside the shell"],
]);

/** Globals of the browser even where Node happens to offer one of the same name. */
const BROWSER_ONLY = new Set([
  "window", "self", "document", "navigator", "location", "history", "localStorage", "sessionStorage",
  "open", "close", "alert", "confirm", "prompt", "requestAnimationFrame", "cancelAnimationFrame",
  "getComputedStyle", "matchMedia", "screen", "frames", "parent", "top",
]);

const DOM_LIB = /[\\/]lib\.dom(\.iterable|\.asynciterable)?\.d\.ts$/;
const FORBIDDEN_IMPORT = /^(solid-js|@solidjs\/|vite-plugin-solid)(\/|$)/;

interface Finding {
  file: string;
  line: number;
  what: string;
}

function compilerOptions(): ts.CompilerOptions {
  const configPath = path.join(ROOT, "tsconfig.json");
  const config = ts.readConfigFile(configPath, ts.sys.readFile);
  if (config.error) throw new Error(ts.flattenDiagnosticMessageText(config.error.messageText, "\n"));
  return ts.parseJsonConfigFileContent(config.config, ts.sys, ROOT).options;
}

function coreSources(dir = CORE): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === "node_modules" ? [] : coreSources(full);
    return /\.(ts|tsx)$/.test(entry.name) ? [full] : [];
  });
}

function isGlobalDeclaration(declaration: ts.Declaration): boolean {
  if (ts.isFunctionDeclaration(declaration)) return ts.isSourceFile(declaration.parent);
  if (ts.isVariableDeclaration(declaration)) return ts.isSourceFile(declaration.parent.parent.parent);
  return false;
}

/** Whether `node` stands where a type goes (a type annotation, `implements`), not a value. */
function inTypePosition(node: ts.Node): boolean {
  for (let at: ts.Node = node; at.parent; at = at.parent) {
    if (ts.isExpressionWithTypeArguments(at)) {
      const clause = at.parent;
      const classExtends =
        ts.isHeritageClause(clause) && clause.token === ts.SyntaxKind.ExtendsKeyword && ts.isClassLike(clause.parent);
      return !classExtends;
    }
    if (ts.isTypeNode(at)) return true;
    if (ts.isStatement(at) || ts.isSourceFile(at)) return false;
  }
  return false;
}

function browserGlobalNamed(name: string, symbol: ts.Symbol | undefined): boolean {
  const declarations = symbol?.declarations ?? [];
  if (declarations.length === 0) return false;
  const onlyDom = declarations.every((declaration) => DOM_LIB.test(declaration.getSourceFile().fileName));
  if (!onlyDom || !declarations.some(isGlobalDeclaration)) return false;
  return BROWSER_ONLY.has(name) || !(name in globalThis);
}

/** Value references to browser globals, and imports of Solid or of anything outside ui/core. */
function scan(files: string[], coreDir: string): Finding[] {
  const program = ts.createProgram(files, { ...compilerOptions(), noEmit: true });
  const checker = program.getTypeChecker();
  const findings: Finding[] = [];

  for (const file of files) {
    const source = program.getSourceFile(file);
    if (!source || source.isDeclarationFile) continue;
    const note = (node: ts.Node, what: string) => {
      const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
      findings.push({ file: path.relative(coreDir, file), line: line + 1, what });
    };
    if (file.endsWith(".tsx")) note(source, "a .tsx module");

    const checkSpecifier = (node: ts.Node, specifier: string) => {
      if (FORBIDDEN_IMPORT.test(specifier)) note(node, `import of ${specifier}`);
      if (specifier.startsWith(".")) {
        const target = path.resolve(path.dirname(file), specifier);
        if (path.relative(coreDir, target).startsWith("..")) note(node, `import of ${specifier} from outside ui/core`);
      }
    };

    const visit = (node: ts.Node): void => {
      if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
        checkSpecifier(node, node.moduleSpecifier.text);
      } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
        const [argument] = node.arguments;
        if (argument && ts.isStringLiteralLike(argument)) checkSpecifier(node, argument.text);
      } else if (ts.isIdentifier(node) && !inTypePosition(node)) {
        const symbol = ts.isShorthandPropertyAssignment(node.parent)
          ? checker.getShorthandAssignmentValueSymbol(node.parent)
          : checker.getSymbolAtLocation(node);
        if (browserGlobalNamed(node.text, symbol)) note(node, node.text);
      } else if (
        ts.isElementAccessExpression(node) &&
        ts.isIdentifier(node.expression) &&
        (node.expression.text === "globalThis" || node.expression.text === "window") &&
        ts.isStringLiteralLike(node.argumentExpression) &&
        BROWSER_ONLY.has(node.argumentExpression.text)
      ) {
        note(node, node.argumentExpression.text);
      } else if (ts.isJsxElement(node) || ts.isJsxSelfClosingElement(node)) {
        note(node, "JSX");
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return findings;
}

const probeDir = mkdtempSync(path.join(tmpdir(), "core-boundaries-"));

afterAll(() => {
  rmSync(probeDir, { recursive: true, force: true });
});

describe("the boundary check", () => {
  it("finds each kind of trespass, and leaves alone what only looks like one", () => {
    const probe = path.join(probeDir, "probe.ts");
    writeFileSync(
      probe,
      [
        'import { createSignal } from "solid-js";', // 1
        'import { render } from "solid-js/web";', // 2
        'import { FirstPage } from "../views/FirstPage";', // 3
        "document.title = 'x';", // 4
        "const saved = globalThis.localStorage.getItem('k');", // 5
        "const here = window.location.href;", // 6
        "requestAnimationFrame(() => {});", // 7
        "const agent = navigator.userAgent;", // 8
        "const viaIndex = globalThis['sessionStorage'];", // 9
        "const shorthand = { location };", // 10
        "export const lazy = () => import('solid-js/store');", // 11
        // Fine: platform-neutral globals, types, and local names that shadow browser ones.
        "const response: Response = new Response('ok');",
        "const timer = setTimeout(() => {}, 1); clearTimeout(timer);",
        "let store: Storage | undefined; const url = new URL('https://t.example');",
        "function shadow(document: { title: string }, location: string) { return document.title + location; }",
        "class Mine implements Storage { [k: string]: unknown; length = 0; clear() {} getItem() { return null; } key() { return null; } removeItem() {} setItem() {} }",
        "export { createSignal, render, FirstPage, saved, here, agent, viaIndex, shorthand, response, store, url, shadow, Mine };",
      ].join("\n"),
    );
    const findings = scan([probe], probeDir).map(({ line, what }) => `${line}: ${what}`);
    expect(findings).toEqual([
      "1: import of solid-js",
      "2: import of solid-js/web",
      "3: import of ../views/FirstPage from outside ui/core",
      "4: document",
      "5: localStorage",
      "6: window",
      "6: location",
      "7: requestAnimationFrame",
      "8: navigator",
      "9: sessionStorage",
      "10: location",
      "11: import of solid-js/store",
    ]);
  });
});

describe("ui/core", () => {
  const findings = scan(
    coreSources().filter((file) => !/\.test\.tsx?$/.test(file)),
    CORE,
  );

  it("imports no user-interface toolkit and no view, and holds no JSX", () => {
    expect(findings.filter(({ what }) => what.startsWith("import") || what === "JSX" || what.endsWith("module"))).toEqual([]);
  });

  it("touches the browser's globals only in its host modules", () => {
    const outside = findings.filter(({ file, what }) => !what.startsWith("import") && !HOST_MODULES.has(file));
    expect(outside).toEqual([]);
  });

  it("its host modules are the ones that do touch them", () => {
    const used = new Set(findings.map(({ file }) => file));
    expect([...HOST_MODULES.keys()].filter((file) => !used.has(file))).toEqual([]);
  });
});
