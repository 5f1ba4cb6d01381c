// styles.css: Tailwind's utilities for the class names of the page, its
// template and the scripts, generated ahead of time.
'use strict';

const path = require('node:path');
const postcss = require('postcss');
const tailwind = require('tailwindcss');

const kInput = '@tailwind base;\n@tailwind components;\n@tailwind utilities;\n';

async function buildStyles(templateHtml, root) {
  const config = {
    content: [{ raw: templateHtml, extension: 'html' }, path.join(root, 'src', 'index.html'), path.join(root, 'src', 'js', '*.js')],
    theme: { extend: {} },
    plugins: [],
  };
  const result = await postcss([tailwind(config)]).process(kInput, { from: undefined });
  return result.css;
}

module.exports = { buildStyles };
