// Entry of pill.html: the status window.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bootBridge } from './bridge';
import { PillRoot } from './roots/PillRoot';
import './theme/fonts.css';
import './theme/tokens.css';
import './styles/pill.css';
import './styles/wipe.css';

bootBridge();
const element = document.getElementById('root');
if (element === null) throw new Error('pill.html has no #root element');
createRoot(element).render(
  <StrictMode>
    <PillRoot />
  </StrictMode>,
);
