// Entry of index.html: the controller window and the application windows.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bootBridge } from './bridge';
import { WindowSwitch } from './roots/WindowSwitch';
import './styles/main.css';

bootBridge();
const element = document.getElementById('root');
if (element === null) throw new Error('index.html has no #root element');
createRoot(element).render(
  <StrictMode>
    <WindowSwitch />
  </StrictMode>,
);
