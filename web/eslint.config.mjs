// Lint rules of the front end and its end-to-end runners (npm run lint; scripts/test.sh runs it).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config({ ignores: ['dist/', 'node_modules/', 'e2e/.tmp/'] }, js.configs.recommended, tseslint.configs.recommended, {
  linterOptions: { reportUnusedDisableDirectives: 'error' },
  languageOptions: { globals: { ...globals.browser, ...globals.node } },
  plugins: { 'react-hooks': reactHooks },
  rules: {
    'react-hooks/rules-of-hooks': 'error',
    'react-hooks/exhaustive-deps': 'error',
    // A leading underscore marks a value that is dropped on purpose (rest splits, unused slots).
    '@typescript-eslint/no-unused-vars': [
      'error',
      { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
    ],
    // Cleanup steps that may fail harmlessly swallow the error with an empty catch.
    'no-empty': ['error', { allowEmptyCatch: true }],
    // Variables get a defined start value even where every path assigns them later.
    'no-useless-assignment': 'off',
  },
});
