// Compiles the page template (the .html parts of src/template, in name
// order) into one render function for Vue's global runtime build, so the
// browser never compiles or evaluates text as code.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { compile } = require('@vue/compiler-dom');

function readTemplate(folder) {
  return fs
    .readdirSync(folder)
    .filter((name) => name.endsWith('.html'))
    .sort()
    .map((name) => fs.readFileSync(path.join(folder, name), 'utf8'))
    .join('\n');
}

function compileTemplate(folder) {
  const html = readTemplate(folder);
  const errors = [];
  const { code } = compile(html, {
    mode: 'function',
    prefixIdentifiers: true,
    hoistStatic: true,
    cacheHandlers: true,
    onError: (error) => errors.push(error),
    onWarn: (warning) => errors.push(warning),
  });
  if (errors.length) {
    const first = errors[0];
    const where = first.loc ? ` at line ${first.loc.start.line}, column ${first.loc.start.column}` : '';
    throw new Error(`template: ${first.message}${where}`);
  }
  // The compiler's function-mode code ends in "return function render";
  // wrapped, it runs once and leaves the render function on window.
  const script = `window.DravikRender = (function () {\n${code}\n})();\n`;
  return { html, script };
}

module.exports = { compileTemplate };
